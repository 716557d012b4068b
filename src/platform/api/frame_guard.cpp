#include "platform/api/frame_guard.h"

#include "platform/api/builder.h"
#include "support/json.h"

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

}  // namespace platform
