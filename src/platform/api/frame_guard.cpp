#include "platform/api/frame_guard.h"

#include "platform/api/builder.h"
#include "support/json.h"
#include "support/random.h"

namespace platform {

std::string frame_guard_script() {
  // The replacements are neither writable nor configurable: the frame's own
  // script cannot put the originals back. The unload listener is the first
  // one, so it stops every later one (the page's) before it can ask.
  static constexpr char kTemplate[] = R"JS((function () {
  var ancestors = location.ancestorOrigins;
  if (!ancestors || ancestors.length === 0) return;
  var own = self.origin;
  if (own === ancestors[ancestors.length - 1] || own === %OURS%) return;
  function fix(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: true });
  }
  fix('alert', function alert() {});
  fix('confirm', function confirm() { return false; });
  fix('prompt', function prompt() { return null; });
  var stop = Event.prototype.stopImmediatePropagation;
  window.addEventListener('beforeunload', function (e) { stop.call(e); }, true);
})();)JS";
  std::string script(kTemplate);
  const std::string mark = "%OURS%";
  script.replace(script.find(mark), mark.size(), support::js_string_literal(std::string(kPageOrigin)));
  return script;
}

std::string make_dialog_mark() {
  // Zero-width characters: a mark that slipped through would show as nothing.
  static constexpr std::string_view kDigits[] = {"\u200b", "\u200c", "\u200d", "\u2060"};
  unsigned char raw[16];
  support::random_bytes(raw, sizeof raw);
  std::string mark;
  for (unsigned char byte : raw)
    for (int shift = 6; shift >= 0; shift -= 2) mark += kDigits[(byte >> shift) & 3];
  return mark;
}

std::string top_frame_guard_script(std::string_view mark) {
  // Everything the wrappers use is taken before the page's own script runs,
  // and nothing the page can replace sees the mark on its way: string
  // concatenation and array literals call no page code. The page may replace
  // the wrappers as it could the originals; it only loses its own dialogs,
  // as the originals it could find elsewhere (another frame's) are unmarked.
  static constexpr char kTemplate[] = R"JS((function () {
  var mark = %MARK%, request = %REQUEST%;
  var apply = Reflect.apply, define = Object.defineProperty, text = String, self = window;
  var alert0 = self.alert, confirm0 = self.confirm, prompt0 = self.prompt, print0 = self.print;
  var lock0 = Element.prototype.requestPointerLock;
  function message(value) { return mark + (value === undefined ? '' : text(value)); }
  function tell(name) { apply(alert0, self, [mark + request + name]); }
  function fix(target, name, value) {
    define(target, name, { value: value, writable: true, configurable: true, enumerable: true });
  }
  fix(self, 'alert', function alert(value) { apply(alert0, self, [message(value)]); });
  fix(self, 'confirm', function confirm(value) { return apply(confirm0, self, [message(value)]); });
  fix(self, 'prompt', function prompt(value, initial) {
    return apply(prompt0, self, arguments.length > 1 ? [message(value), initial] : [message(value)]);
  });
  fix(self, 'print', function print() { tell(%PRINT%); apply(print0, self, []); });
  if (lock0)
    fix(Element.prototype, 'requestPointerLock', function requestPointerLock() {
      tell(%LOCK%);
      return apply(lock0, this, arguments);
    });
})();)JS";
  std::string script(kTemplate);
  auto put = [&script](std::string_view name, std::string_view value) {
    script.replace(script.find(name), name.size(), support::js_string_literal(std::string(value)));
  };
  put("%MARK%", mark);
  put("%REQUEST%", kMarkedRequest);
  put("%PRINT%", kPrintRequest);
  put("%LOCK%", kPointerLockRequest);
  return script;
}

}  // namespace platform
