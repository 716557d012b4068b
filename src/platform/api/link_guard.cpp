#include "platform/api/link_guard.h"

#include "platform/api/builder.h"
#include "support/json.h"

namespace platform {

std::string link_guard_script() {
  // Only a trusted click is the user's; its link is the nearest in the
  // event's path, read as WebKit reads one (an SVG link may name its address
  // in xlink:href, an HTML one only in href).
  //
  // The harness page's own frames vouch for such a click on a plain link; a
  // link that gains "download" or another address while the click is still
  // being handled (every listener of a trusted event is followed by a
  // microtask checkpoint, before the link is followed) loses the voucher.
  //
  // A frame of another origin vouches for nothing, so WebKit never follows
  // its links to its own origin (page_rules.h, link_may_download). Instead,
  // once every listener of the page had its say (ours on the window's bubble
  // phase is added last, during the click), a click the page left alone is
  // taken from WebKit and its link followed from here, as a plain
  // navigation, which is never a download. A page that stopped the click
  // before it reached the window still sees a same-origin link followed, a
  // moment later, since WebKit's own follow of it was refused.
  static constexpr char kTemplate[] = R"JS((function () {
  var messages = window.webkit && window.webkit.messageHandlers;
  var handler = messages && messages[%HANDLER%];
  if (!handler) return;
  var ancestors = location.ancestorOrigins;
  var own = self.origin;
  var foreign = !!ancestors && ancestors.length > 0 && own !== ancestors[ancestors.length - 1] && own !== %OURS%;
  var xlink = 'http://www.w3.org/1999/xlink';
  var svg = 'http://www.w3.org/2000/svg';
  function rawAddress(node) {
    if (node.nodeType !== 1 || (node.localName !== 'a' && node.localName !== 'area')) return null;
    if (node.hasAttribute('href')) return node.getAttribute('href');
    if (node.namespaceURI === svg && node.hasAttributeNS(xlink, 'href')) return node.getAttributeNS(xlink, 'href');
    return null;
  }
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) if (rawAddress(path[i]) !== null) return path[i];
    return null;
  }
  function addressOf(link) {
    try { return new URL(rawAddress(link), link.baseURI).href; } catch (e) { return null; }
  }
  if (!foreign) {
    window.addEventListener('click', function (event) {
      if (!event.isTrusted) return;
      var link = linkOf(event);
      if (!link) return;
      var url = addressOf(link);
      if (url === null) return;
      handler.postMessage('+' + url);
      var watch = new MutationObserver(function () {
        watch.disconnect();
        handler.postMessage('-' + url);
      });
      watch.observe(link, { attributes: true, attributeFilter: ['download', 'href'] });
      setTimeout(function () { watch.disconnect(); }, 0);
    }, true);
    return;
  }
  function targetOf(link) {
    var target = link.getAttribute('target');
    if (target === null) {
      var base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    return target;
  }
  function follow(link, url) {
    var target = targetOf(link);
    if (target === '' || target.toLowerCase() === '_self') location.assign(url);
    else window.open(url, target);
  }
  function take(event) {
    if (!event.isTrusted) return;
    var link = linkOf(event);
    if (!link || link.isContentEditable) return;
    var url = addressOf(link);
    if (url === null || !/^https?:$/.test(new URL(url).protocol)) return;
    var seen = false;
    function last(e) {
      if (e !== event) return;
      window.removeEventListener(event.type, last, false);
      seen = true;
      if (event.defaultPrevented) return;
      event.preventDefault();
      if (!link.hasAttribute('download')) follow(link, url);
    }
    window.addEventListener(event.type, last, false);
    setTimeout(function () {
      window.removeEventListener(event.type, last, false);
      if (seen || event.defaultPrevented || link.hasAttribute('download')) return;
      if (new URL(url).origin === own) follow(link, url);
    }, 0);
  }
  window.addEventListener('click', function (event) { if (event.button === 0) take(event); }, true);
  window.addEventListener('auxclick', function (event) { if (event.button === 1) take(event); }, true);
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
