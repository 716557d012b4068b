/*
 * Each window, script, cookie, navigation, page-rules, event and menu operation goes through
 * record, which appends a Call under mutex_ and returns failure with the fail_ops_ text for its
 * op, else success. The public test controls are read without the lock, so a test sets them before
 * the code under test runs. run_on_main runs the function at once on the calling thread, and
 * restart throws RestartRequested instead of returning.
 */
#pragma once
// A platform::App without a display: records every request and lets a test
// choose which windows exist and which operations fail.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/api/app.h"

namespace testing_support {

class FakeApp : public platform::App {
 public:
  struct Call {
    std::string op;      // "show", "hide", "unminimize", "focus", "eval", "rules", "cookie", "navigate", "emit", "menu-check", "exit"
    std::string label;   // window label, event name or item id
    std::string detail;  // script, url, payload, cookie "name=value"...
  };

  // These three windows exist unless a test edits windows_; has_window answers only from this set.
  FakeApp() : windows_{"main", "gateway-media", "mcp-admin"} {}

  // Test controls.
  std::set<std::string> windows_;
  // Keys are Call::op strings such as "show"; a failing call is still recorded.
  std::map<std::string, std::string> fail_ops_;  // op -> error text
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> resources_;
  std::vector<platform::Cookie> cookies_;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  bool has_window(std::string_view label) override { return windows_.count(std::string(label)) > 0; }
  support::Status show_window(std::string_view l) override { return record("show", l, ""); }
  support::Status hide_window(std::string_view l) override { return record("hide", l, ""); }
  support::Status unminimize_window(std::string_view l) override { return record("unminimize", l, ""); }
  support::Status focus_window(std::string_view l) override { return record("focus", l, ""); }
  support::Status eval_script(std::string_view l, std::string script) override { return record("eval", l, script); }
  // The cookie is kept in cookies_ only when record succeeds, so a failing "cookie" op leaves a
  // Call but no stored cookie.
  support::Status set_cookie(std::string_view l, platform::Cookie c) override {
    auto r = record("cookie", l, c.name + "=" + c.value);
    if (r) {
      std::lock_guard lock(mutex_);
      cookies_.push_back(std::move(c));
    }
    return r;
  }
  support::Status navigate(std::string_view l, std::string url) override { return record("navigate", l, url); }
  support::Status await_page_rules() override { return record("rules", "", ""); }
  // emit_all and set_menu_check drop the status, so a fail_ops_ entry for them only records the
  // call.
  void emit_all(std::string_view event, const support::Json& payload) override {
    (void)record("emit", event, support::dump_json(payload));
  }
  // Recorded with label "submenu/item" and detail "true" or "false".
  void set_menu_check(std::string_view submenu, std::string_view item, bool checked) override {
    (void)record("menu-check", std::string(submenu) + "/" + std::string(item), checked ? "true" : "false");
  }
  // Bypasses record, so fail_ops_ never affects exit; the code is kept for exit_code() as well as
  // in calls_.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    calls_.push_back({"exit", "", std::to_string(code)});
  }
  // Not recorded in calls_; a test catches the exception to see the restart.
  [[noreturn]] void restart() override { throw RestartRequested{}; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir_; }
  std::optional<std::filesystem::path> resource_dir() override { return resources_; }

  struct RestartRequested {};

 private:
  support::Status record(std::string op, std::string_view label, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::string(label), std::move(detail)});
    // Otherwise the default-constructed Status is returned.
    if (auto it = fail_ops_.find(op); it != fail_ops_.end()) return support::fail(it->second);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<int> exit_code_;
};

}  // namespace testing_support
