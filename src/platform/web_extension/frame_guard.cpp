// Loaded into every web process of the app. WebKit's script dialogs do not
// say which frame asked, so each frame is judged here, as its document
// starts and before any script of its own runs: a frame of another origin
// than its top page (our own pages aside, which only the harness may frame)
// gets alert, confirm and prompt that answer as cancelled at once, and its
// handlers never make a page ask before unloading. It can neither freeze the
// top page's script nor ask the user anything as if it were the app.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

constexpr char kOwnPagesOrigin[] = "tavo://localhost";

// Runs in the frame's own world: the page's script finds these and cannot
// put its own back (not writable, not configurable).
constexpr char kQuietDialogs[] = R"JS((function () {
  var define = Object.defineProperty;
  function fix(name, value) {
    define(window, name, { value: value, writable: false, configurable: false, enumerable: true });
  }
  fix('alert', function alert() {});
  fix('confirm', function confirm() { return false; });
  fix('prompt', function prompt() { return null; });
})();)JS";

// Runs in a world of ours the page cannot reach: the first listener for the
// event, it keeps every later one (the page's) from asking.
constexpr char kNoUnloadQuestion[] = R"JS((function () {
  var stop = Event.prototype.stopImmediatePropagation;
  window.addEventListener('beforeunload', function (e) { stop.call(e); }, true);
})();)JS";

WebKitScriptWorld* guard_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("tavo-frame-guard");
  return world;
}

std::string evaluate_text(JSCContext* context, const char* script) {
  if (!context) return "";
  JSCValue* value = jsc_context_evaluate(context, script, -1);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  if (value) g_object_unref(value);
  return text;
}

// The origin of the frame's document, read where the page cannot change what
// it means ("null" for an opaque one).
std::string origin_of(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, guard_world());
  std::string origin = evaluate_text(context, "self.origin");
  if (context) g_object_unref(context);
  return origin;
}

void run_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* value = jsc_context_evaluate(context, script, -1);
  if (value) g_object_unref(value);
  g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) return;
  WebKitFrame* top = webkit_web_page_get_main_frame(page);
  std::string origin = origin_of(frame);
  if (top && !origin.empty() && origin != "null" && (origin == origin_of(top) || origin == kOwnPagesOrigin)) return;
  run_in(frame, world, kQuietDialogs);
  run_in(frame, guard_world(), kNoUnloadQuestion);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
