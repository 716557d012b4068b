#pragma once
// The real app with the fake harness, in a private home: its windows found by
// the page they show, and page commands called from the harness page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace e2e {

using testing_support::read_text;
using testing_support::write_text;

// A home folder laid out for one app run:
//   data/        XDG_DATA_HOME
//   zel/         ZEL_HOME (patch file, global skills)
//   workspace/   TAVO_ZEDA_WORKSPACE
//   bin/         put first on PATH (stub tools)
class TavoHome {
 public:
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path zel() const { return root() / "zel"; }
  std::filesystem::path workspace() const { return root() / "workspace"; }
  std::filesystem::path bin() const { return root() / "bin"; }
  std::filesystem::path patch_file() const { return zel() / "profiles" / "web" / "dovevi.patch.yml"; }
  std::filesystem::path skills() const { return zel() / "skills"; }

  // A shell script on the app's PATH.
  void put_tool(const std::string& name, const std::string& script) const {
    auto path = bin() / name;
    write_text(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // A zenity on the app's PATH that answers a file selection as zenity does:
  // the chosen paths joined by the separator it is asked for, then a line end.
  void put_chooser(const std::vector<std::filesystem::path>& chosen) const {
    std::string script = "#!/bin/sh\nsep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --separator ] && sep=$2; shift; done\n"
                         "printf '%s'";
    for (size_t i = 0; i < chosen.size(); ++i) script += (i ? " \"$sep\" '" : " '") + chosen[i].string() + "'";
    put_tool("zenity", script + "\necho\n");
  }

  SessionOptions options() const {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(workspace());
    const char* path = std::getenv("PATH");
    SessionOptions o;
    o.env = {{"HOME", root().string()},
             {"XDG_DATA_HOME", data().string()},
             {"ZEL_HOME", zel().string()},
             {"ZEL_BIN", FAKE_HARNESS_PATH},
             {"TAVO_ZEL_PREFERRED_PORT", "0"},
             {"TAVO_ZEL_READY_TIMEOUT_MS", "20000"},
             {"FAKE_HARNESS_LIFETIME", "120"},
             {"TAVO_TELEMETRY_ENDPOINT", "http://127.0.0.1:9/api/v1/events"},
             {"TAVO_ZEDA_WORKSPACE", workspace().string()},
             {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    return o;
  }

 private:
  testing_support::TempDir dir_;
};

// Switches to the window whose address starts with `prefix`; false if none.
inline bool switch_to_page(Session& s, const std::string& prefix) {
  auto handles = s.window_handles();
  if (!handles) return false;
  for (const auto& h : *handles) {
    if (!s.switch_to_window(h)) continue;
    auto url = s.current_url();
    if (url && url->starts_with(prefix)) return true;
  }
  return false;
}

inline const std::string kManagerPage = "tavo://localhost/mcp-admin/index.html";

// Waits for the harness page in "main" and stays on it.
inline support::Status wait_for_harness_page(Session& s) {
  // Main may still be on its first load when the session starts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!switch_to_page(s, "http://127.0.0.1:") && !switch_to_page(s, "tavo://localhost/index.html")) {
    if (std::chrono::steady_clock::now() >= deadline) return support::fail("no main window");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto state = s.wait_for("var e = document.getElementById('cookie-state');"
                          "return e && location.href.startsWith('http://127.0.0.1:') ? e.textContent : null;",
                          std::chrono::seconds(30));
  if (!state) return support::fail("harness page never came: " + state.error());
  return {};
}

// A test of the real app with the fake harness, in its own home; skipped
// when the tools are missing.
class HarnessPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
  }

  // Starts the app on the home as laid out so far and waits for the harness page.
  void start_on_harness_page() {
    auto s = Session::start(home_.options());
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
    auto harness = wait_for_harness_page(*session_);
    ASSERT_TRUE(harness) << harness.error();
  }

  TavoHome home_;
  std::unique_ptr<Session> session_;
};

// Calls a page command from the current page: {value} or {error}.
inline support::Result<support::Json> invoke_from_page(Session& s, const std::string& command,
                                                       const support::Json& args) {
  return s.execute_async(
      "const done = arguments[2];"
      "window.__TAVO__.invoke(arguments[0], arguments[1])"
      ".then(v => done({value: v === undefined ? null : v}), e => done({error: String(e)}));",
      support::Json{command, args});
}

// The local knowledge MCP server's search tool, called as the harness's agent
// would, at the address the app wrote into the harness's patch file.
inline support::Json search_through_mcp(const std::filesystem::path& patch_file, const std::string& query) {
  auto patch = e2e::read_text(patch_file);
  auto at = patch.find("serverName: tavo-local-knowledge");
  EXPECT_NE(at, std::string::npos) << patch;
  std::smatch url;
  std::string record = patch.substr(patch.rfind("- ", at));
  EXPECT_TRUE(std::regex_search(record, url, std::regex(R"(url: (http://127\.0\.0\.1:[0-9]+/mcp/[0-9a-f]+)\n)")))
      << record;
  support::HttpRequest request;
  request.method = "POST";
  request.url = url[1];
  request.body = support::dump_json(
      support::Json{{"jsonrpc", "2.0"},
                    {"id", 7},
                    {"method", "tools/call"},
                    {"params", {{"name", "tavo_knowledge_search"}, {"arguments", {{"query", query}}}}}});
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  request.no_proxy = true;
  request.total_timeout_ms = 20000;
  auto response = support::http_request(request);
  EXPECT_TRUE(response) << response.error();
  if (!response) return support::Json();
  EXPECT_EQ(response->status, 200) << response->body;
  return support::Json::parse(response->body, nullptr, false);
}

}  // namespace e2e
