#pragma once
// The real binary with the fake harness serving a test's pages on its own
// origin and on a second loopback one ("foreign"), whose requests it
// records: a hostile page inside the harness interface, as a frame of
// another origin. Clicks are WebDriver's, or the user's own through the X
// pointer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_run.h"
#include "tavo_app_session.h"
#include "x_windows.h"

namespace e2e {

class HostilePageE2E : public e2e::HarnessPageTest {
 protected:
  using Json = support::Json;

  // Starts the app with these pages served by the harness stand-in under
  // /pages/ on both origins, and waits for its own page in "main".
  void start(const std::vector<std::pair<std::string, std::string>>& pages,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    for (const auto& [name, html] : pages) e2e::write_text(home_.root() / "pages" / name, html);
    auto options = home_.options();
    // The test's own settings replace the home's.
    for (const auto& [key, value] : env) {
      std::erase_if(options.env, [&](const auto& set) { return set.first == key; });
      options.env.emplace_back(key, value);
    }
    options.env.emplace_back("FAKE_HARNESS_PAGES", (home_.root() / "pages").string());
    options.env.emplace_back("FAKE_HARNESS_RECORD", record_path().string());
    auto s = e2e::Session::start(options);
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
    auto harness = e2e::wait_for_harness_page(*session_);
    ASSERT_TRUE(harness) << harness.error();
    auto url = session_->current_url();
    ASSERT_TRUE(url) << url.error();
    std::smatch origin;
    ASSERT_TRUE(std::regex_search(*url, origin, std::regex(R"(^http://127\.0\.0\.1:[0-9]+)"))) << *url;
    harness_origin_ = origin[0];
    std::smatch foreign;
    std::string record = e2e::read_text(record_path());
    ASSERT_TRUE(std::regex_search(record, foreign, std::regex(R"(\nforeign\t([0-9]+)\n)"))) << record;
    foreign_origin_ = "http://127.0.0.1:" + foreign[1].str();
  }

  std::filesystem::path record_path() const { return home_.root() / "harness-record"; }

  // Opens one of the pages in "main" and waits until its script said "ready".
  void open(const std::string& name) {
    auto opened = session_->navigate(harness_origin_ + "/pages/" + name);
    ASSERT_TRUE(opened) << opened.error();
    auto ready = session_->wait_for("return window.pageReady === true;", std::chrono::seconds(20));
    ASSERT_TRUE(ready) << ready.error();
  }

  // Waits until the foreign origin was asked for this target.
  bool foreign_asked_for(const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (e2e::read_text(record_path()).find("foreign-request\t" + target + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the record holds this line.
  bool recorded(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (e2e::read_text(record_path()).find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void click(const std::string& css) {
    auto element = session_->find_element(css);
    ASSERT_TRUE(element) << css << ": " << element.error();
    auto clicked = session_->command("POST", "element/" + *element + "/click");
    ASSERT_TRUE(clicked) << css << ": " << clicked.error();
  }

  // A user's click: the X pointer's `button` pressed at the middle of the element, in
  // the frame of the top page's `frame` selector if given. (WebDriver's
  // clicks reach the page without passing the window.)
  void user_click(const std::string& css, const std::string& frame = "", int button = 1) {
    ASSERT_TRUE(e2e::have_xdotool()) << "xdotool is not installed";
    const std::string middle =
        "var e = document.querySelector(arguments[0]); if (!e) return null; var r = e.getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2, window.innerHeight];";
    double x = 0, y = 0;
    if (!frame.empty()) {
      Json at = js_with(middle, Json{frame});
      ASSERT_TRUE(at.is_array()) << frame;
      auto element = session_->find_element(frame);
      ASSERT_TRUE(element) << element.error();
      ASSERT_TRUE(session_->switch_to_frame(*element));
      // The frame's middle less its own half: its top left corner.
      Json inner = js_with("return [window.innerWidth / 2, window.innerHeight / 2];", Json::array());
      x = at[0].get<double>() - inner[0].get<double>();
      y = at[1].get<double>() - inner[1].get<double>();
    }
    Json at = js_with(middle, Json{css});
    if (!frame.empty()) {
      ASSERT_TRUE(session_->command("POST", "frame/parent", Json::object()));
    }
    ASSERT_TRUE(at.is_array()) << css;
    x += at[0].get<double>();
    y += at[1].get<double>();
    const double view_height = js_with(middle, Json{"body"})[2].get<double>();
    std::optional<e2e::XWindow> main;
    for (const auto& w : e2e::visible_windows(session_->display()))
      if (w.name == "Tavo Rizo") main = w;
    ASSERT_TRUE(main) << "no visible window titled Tavo Rizo";
    // The view fills the window below its menu bar.
    y += main->height - view_height;
    (void)e2e::on_display(session_->display(), "xdotool mousemove --window " + std::to_string(main->id) + " " +
                                                   std::to_string(static_cast<int>(x)) + " " +
                                                   std::to_string(static_cast<int>(y)) + " click " +
                                                   std::to_string(button));
  }

  // The stand-in opener records the addresses it is handed in $HOME/opened.
  void put_opener() { home_.put_tool("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n"); }

  // Waits until the opener was handed something containing `part`.
  std::string opened_once(const std::string& part) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline &&
           e2e::read_text(home_.root() / "opened").find(part) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // anything else would have come by now
    return e2e::read_text(home_.root() / "opened");
  }

  Json js(const std::string& script) { return js_with(script, Json::array()); }

  Json js_with(const std::string& script, const Json& args) {
    auto r = session_->execute(script, args);
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  std::string harness_origin_;
  std::string foreign_origin_;
};

}  // namespace e2e
