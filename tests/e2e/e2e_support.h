#pragma once
// End-to-end support: drives the real tavo-rizo binary through WebKitWebDriver
// under a private Xvfb display.
//
//   if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
//   e2e::SessionOptions opts;
//   opts.env = {{"XDG_DATA_HOME", dir}, {"ZEL_BIN", "/nonexistent/zel"}};
//   auto session = e2e::Session::start(opts);       // Xvfb + driver + app
//   ASSERT_TRUE(session) << session.error();
//   auto title = (*session)->execute("return document.title");
//
// Each Session owns one Xvfb (free display number), one WebKitWebDriver (free
// port, own process group, the app and its web processes inside it) and one
// WebDriver session whose browser is `binary --automation`. The app inherits
// the driver's environment, so `env` reaches the app. The destructor deletes
// the session and then kills the driver's process group and Xvfb by their ids.
// The window the session starts on is the app's "main" window.
//
// Every call returns support::Result: the error is the WebDriver error
// ("no such element: ...") or the transport failure.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/process.h"
#include "support/result.h"

namespace e2e {

// Empty when Xvfb and WebKitWebDriver are available; else why the tests skip.
std::string missing_tools();

// build/bin/tavo-rizo of this build tree.
std::filesystem::path app_binary();

// A private Xvfb on the first free display number; killed by the destructor.
class VirtualDisplay {
 public:
  static support::Result<std::unique_ptr<VirtualDisplay>> start();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  int number() const { return number_; }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  VirtualDisplay() = default;
  support::Child xvfb_;
  int number_ = -1;
};

struct SessionOptions {
  std::filesystem::path binary = app_binary();
  std::vector<std::string> args = {"--automation"};
  // Set in the driver's and so in the app's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds start_timeout{30000};
};

class Session {
 public:
  static support::Result<std::unique_ptr<Session>> start(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A raw W3C command below /session/{id} ("url", "execute/sync"...); the
  // answer's "value" member. method is "GET", "POST" or "DELETE".
  support::Result<support::Json> command(const std::string& method, const std::string& path,
                                         const support::Json& body = support::Json::object());

  support::Status navigate(const std::string& url);
  support::Result<std::string> current_url();
  support::Result<std::string> title();
  // The script is a function body; `arguments` holds args. The async form's
  // last argument is the callback that finishes it.
  support::Result<support::Json> execute(const std::string& script, support::Json args = support::Json::array());
  support::Result<support::Json> execute_async(const std::string& script,
                                               support::Json args = support::Json::array());
  // Polls the script (every 100 ms) until it returns a truthy value; the value.
  support::Result<support::Json> wait_for(const std::string& script,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The element id of the first match of a CSS selector.
  support::Result<std::string> find_element(const std::string& css);
  // The rendered (visible) text of an element.
  support::Result<std::string> element_text(const std::string& element_id);
  support::Result<std::vector<std::string>> window_handles();
  support::Result<std::string> window_handle();
  support::Status switch_to_window(const std::string& handle);
  // Into the frame element with this id (from find_element); an empty id
  // goes back to the window's top document.
  support::Status switch_to_frame(const std::string& element_id);
  // PNG bytes of the current window.
  support::Result<std::string> screenshot_png();
  // Ends the WebDriver session (the app closes its windows). Idempotent.
  support::Status end();

  int display() const { return display_->number(); }
  int port() const { return port_; }
  // Milliseconds the POST /session took (process start to first window).
  double session_create_ms() const { return session_create_ms_; }
  // Wall-clock time just before the session (and so the app) was requested.
  std::chrono::system_clock::time_point session_requested_at() const { return session_requested_at_; }

 private:
  Session() = default;
  static support::Result<std::unique_ptr<Session>> start_once(const SessionOptions& options);
  support::Result<support::Json> http(const std::string& method, const std::string& url, const support::Json* body,
                                      long timeout_ms);
  void kill_all();

  std::unique_ptr<VirtualDisplay> display_;
  support::Child driver_;
  int port_ = -1;
  std::string session_id_;
  double session_create_ms_ = 0;
  std::chrono::system_clock::time_point session_requested_at_{};
};

// The value as a plain nlohmann::json, to compare with literals.
inline nlohmann::json plain(const support::Json& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace e2e
