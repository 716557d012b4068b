#include "platform/api/link_guard.h"

#include "platform/api/builder.h"
#include "support/json.h"

namespace platform {

std::string link_guard_script() {
  // Only a trusted click is the user's. Its link is the nearest in the
  // event's path; a link that gains "download" or another address while the
  // click is still being handled (every listener of a trusted event is
  // followed by a microtask checkpoint, before the link is followed) loses
  // the voucher, and in a frame of another origin the click.
  static constexpr char kTemplate[] = R"JS((function () {
  var messages = window.webkit && window.webkit.messageHandlers;
  var handler = messages && messages[%HANDLER%];
  if (!handler) return;
  var ancestors = location.ancestorOrigins;
  var own = self.origin;
  var foreign = !!ancestors && ancestors.length > 0 && own !== ancestors[ancestors.length - 1] && own !== %OURS%;
  var xlink = 'http://www.w3.org/1999/xlink';
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node.nodeType === 1 && (node.localName === 'a' || node.localName === 'area') &&
          (node.hasAttribute('href') || node.hasAttributeNS(xlink, 'href'))) return node;
    }
    return null;
  }
  function addressOf(link) {
    var raw = link.hasAttribute('href') ? link.getAttribute('href') : link.getAttributeNS(xlink, 'href');
    try { return new URL(raw, link.baseURI).href; } catch (e) { return null; }
  }
  window.addEventListener('click', function (event) {
    if (!event.isTrusted) return;
    var link = linkOf(event);
    if (!link) return;
    if (foreign && link.hasAttribute('download')) { event.preventDefault(); return; }
    var url = addressOf(link);
    if (url === null) return;
    handler.postMessage('+' + url);
    var watch = new MutationObserver(function () {
      watch.disconnect();
      handler.postMessage('-' + url);
      if (foreign) event.preventDefault();
    });
    watch.observe(link, { attributes: true, attributeFilter: ['download', 'href'] });
    setTimeout(function () { watch.disconnect(); }, 0);
  }, true);
})();)JS";
  std::string script(kTemplate);
  auto put = [&script](std::string_view name, std::string_view value) {
    script.replace(script.find(name), name.size(), support::js_string_literal(std::string(value)));
  };
  put("%HANDLER%", kLinkGuardHandler);
  put("%OURS%", kPageOrigin);
  return script;
}

std::optional<LinkGuardMessage> parse_link_guard_message(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxVouchedUrlBytes + 1) return std::nullopt;
  const char kind = text.front();
  if (kind != '+' && kind != '-') return std::nullopt;
  return LinkGuardMessage{kind == '+' ? LinkGuardMessage::Kind::Vouch : LinkGuardMessage::Kind::Revoke,
                          std::string(text.substr(1))};
}

}  // namespace platform
