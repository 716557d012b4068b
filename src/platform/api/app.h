#pragma once
// The application handle: what the rest of the program may ask of the
// web-view framework. The GTK implementation lives in src/platform/; tests use
// a fake (tests/support/fake_app.h). Nothing here includes GTK or WebKit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/state_registry.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {

// A cookie to place into the shared web data store.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<int64_t> max_age_seconds;  // from Max-Age
  std::optional<int64_t> expires_unix;     // from Expires (seconds since the epoch)
  bool secure = false;
  bool http_only = false;
  std::string same_site = "Lax";  // "Lax", "Strict" or "None"
};

class App {
 public:
  virtual ~App() = default;

  // Window operations, by exact label ("main", "gateway-media", "mcp-admin").
  // Callable from any thread: requests made off the main thread are carried
  // to it and handled in the order they were made. The error is the
  // framework's text; a missing window is reported by has_window.
  virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual support::Status show_window(std::string_view label) = 0;
  [[nodiscard]] virtual support::Status hide_window(std::string_view label) = 0;
  [[nodiscard]] virtual support::Status unminimize_window(std::string_view label) = 0;
  [[nodiscard]] virtual support::Status focus_window(std::string_view label) = 0;
  // Evaluates a script in the window's main frame; the result is ignored.
  [[nodiscard]] virtual support::Status eval_script(std::string_view label, std::string script) = 0;
  // Places a cookie into the shared store. A later navigate() of any window
  // is held back until the cookie is stored.
  [[nodiscard]] virtual support::Status set_cookie(std::string_view label, Cookie cookie) = 0;
  [[nodiscard]] virtual support::Status navigate(std::string_view label, std::string url) = 0;
  // Puts the page rules for the current harness origin in place (cookies
  // kept to that origin, top pages to it and ours) and waits, off the main
  // thread and for a bounded time, until they are or cannot be: the error is
  // the user's text. No wait once the app is quitting. Without the rules no
  // window loads a page but the app's own.
  [[nodiscard]] virtual support::Status await_page_rules() = 0;

  // Emits a framework event to every window's page global; errors ignored.
  virtual void emit_all(std::string_view event, const support::Json& payload) = 0;

  // Sets the check mark of a check item in every window's copy of the menu.
  virtual void set_menu_check(std::string_view submenu_id, std::string_view item_id, bool checked) = 0;

  // Ends the event loop with the exit events delivered, then the process.
  virtual void exit(int code) = 0;
  // Runs the exit processing, then replaces the process with a fresh start.
  [[noreturn]] virtual void restart() = 0;

  // Runs fn on the main thread (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Runs work on the main thread once the first shown page has loaded (at
  // once after that): start-up work that can wait, kept from slowing that
  // page. Without a page to wait for, at once.
  virtual void after_first_page(std::function<void()> work) { work(); }

  // $XDG_DATA_HOME (else ~/.local/share) joined with the bundle identifier;
  // none when no user data folder can be determined. Nothing is created.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // The resources folder beside the executable's folder; none when unknown.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // Managed states: one value per type for the whole run.
  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

}  // namespace platform
