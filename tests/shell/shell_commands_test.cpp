/*
 * Tests the shell commands that open windows, start outside programs, and parse or log reports
 * sent by pages. FakeApp records each window operation and can be told to fail chosen ones.
 * xdg-open and zenity are replaced by shell scripts placed first on PATH; the scripts record their
 * arguments and replay answers kept in files. Setting PATH to an empty temporary folder makes a
 * program impossible to start. Report parsing is checked against exact error texts, and the
 * readiness checks capture stdout to compare the logged line.
 */
#include "shell/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

using testing_support::EnvVarGuard;
using testing_support::FakeApp;
using testing_support::TempDir;
using ::testing::ElementsAre;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 0755 mode makes the script runnable when it is found through PATH.
void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Splits on newlines; a trailing newline adds no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

TEST(OpenCapabilityManagerTest, PassesTheTabOnAndKeepsTheErrorText) {
  FakeApp app;
  ASSERT_TRUE(open_capability_manager(app, std::nullopt));
  ASSERT_TRUE(open_capability_manager(app, "skills"));
  // "Skills" opens the mcp tab: the tab name is matched case-sensitively, and an unmatched name
  // falls back to mcp.
  ASSERT_TRUE(open_capability_manager(app, "Skills"));
  auto evals = app.calls_of("eval");
  ASSERT_EQ(evals.size(), 3u);
  EXPECT_NE(evals[0].detail.find("detail: \"mcp\""), std::string::npos);
  EXPECT_NE(evals[1].detail.find("detail: \"skills\""), std::string::npos);
  EXPECT_NE(evals[2].detail.find("detail: \"mcp\""), std::string::npos);

  // Without the window, the command fails and returns its own text unchanged.
  app.windows_.erase("mcp-admin");
  EXPECT_EQ(open_capability_manager(app, std::nullopt).error(), "能力管理窗口不存在");
}

TEST(OpenGatewayMediaTest, ShowsRestoresAndFocusesWithoutTouchingThePage) {
  struct Case {
    // The single window operation FakeApp is told to fail for this case.
    std::optional<std::string> failing_op;  // none: all succeed
    bool window = true;
    std::string error;
  };
  // A failed unminimize still counts as success, while failed show or focus calls and a missing
  // window each return their own text.
  const std::vector<Case> cases = {
      {std::nullopt, true, ""},
      {std::nullopt, false, "Gateway 创作窗口不可用"},
      {"show", true, "无法显示 Gateway 创作"},
      {"unminimize", true, ""},
      {"focus", true, "无法聚焦 Gateway 创作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_op.value_or("-") + (c.window ? "" : " no window"));
    FakeApp app;
    if (!c.window) app.windows_.erase("gateway-media");
    if (c.failing_op) app.fail_ops_[*c.failing_op] = "framework detail";
    auto result = open_gateway_media(app);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
    // Every recorded call targets gateway-media and is one of three operations, so nothing is
    // evaluated in the page.
    for (const auto& call : app.calls()) {
      EXPECT_EQ(call.label, "gateway-media");
      EXPECT_TRUE(call.op == "show" || call.op == "unminimize" || call.op == "focus") << call.op;
    }
  }
  FakeApp app;
  ASSERT_TRUE(open_gateway_media(app));
  std::vector<std::string> ops;
  for (const auto& call : app.calls()) ops.push_back(call.op);
  // On success the order is show, unminimize, focus.
  EXPECT_THAT(ops, ElementsAre("show", "unminimize", "focus"));
}

// True once the child has been reaped by someone else (looked at without reaping).
bool reaped(pid_t pid) {
  // Polls up to 2000 times at 10 ms intervals, about 20 s. WNOWAIT inspects the child without
  // reaping it, and WNOHANG returns 0 while the child still runs or waits to be reaped. Once
  // another waiter has reaped the pid, waitid fails with ECHILD, which is the true case.
  for (int i = 0; i < 2000; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OpenTavoZedaXTest, StartsTheBrowserWithTheAddressAndReapsIt) {
  TempDir tmp;
  auto out = tmp / "args.txt";
  // The fake writes its pid, then writes its arguments to a .part file and renames it. The rename
  // means the arguments file exists only when it is complete.
  write_script(tmp / "xdg-open", "echo $$ > '" + (tmp / "pid.txt").string() + "'\nprintf '%s\\n' \"$@\" > '" +
                                      out.string() + ".part'\nmv '" + out.string() + ".part' '" + out.string() +
                                      "'\n");
  const char* old_path = std::getenv("PATH");
  // The temporary folder goes first on PATH so the fake is found; if PATH was unset, a default
  // list follows it.
  EnvVarGuard path("PATH", tmp.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  FakeApp app;
  ASSERT_TRUE(open_tavo_zeda_x(app));
  // Polls for the arguments file, because the browser is started without waiting for it.
  for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slurp(out), std::string(kTavoZedaXUrl) + "\n");
  EXPECT_TRUE(kTavoZedaXUrl.starts_with("https://"));
  // The fake's pid must have been reaped by the command under test, not left behind as a zombie.
  EXPECT_TRUE(reaped(static_cast<pid_t>(std::stol(slurp(tmp / "pid.txt")))));
}

TEST(OpenTavoZedaXTest, ReportsAProgramThatCannotStart) {
  TempDir tmp;
  // PATH holds only the empty folder, so no xdg-open exists and the error ends with ENOENT as os
  // error 2.
  EnvVarGuard path("PATH", tmp.path().string());
  FakeApp app;
  EXPECT_EQ(open_tavo_zeda_x(app).error(), "打开 X 联系页面失败: No such file or directory (os error 2)");
}

TEST(SkillPickImportPathTest, ReadsTheChoosersAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string out, err;
    std::optional<std::string> path;  // the reply when it succeeds
    std::string error;                // non-empty: the failure text
  };
  const std::string noise =
      "\n(zenity:11783): dconf-WARNING **: 07:42:24.556: failed to commit changes to dconf\n"
      "Gtk-Message: 07:42:24.600: GtkDialog mapped without a transient parent. This is discouraged.\n";
  // Exit 0 yields the trimmed path, including trimmed Unicode blanks and invalid bytes replaced by
  // U+FFFD; blank output means no choice. Exit 1 with only GTK noise, "-128" anywhere, or "User
  // canceled" count as a cancel. Other failures, including exit 1 with cannot open display, return
  // the trimmed stderr after the prefix.
  const std::vector<Case> cases = {
      {"chosen", 0, "/home/u/my skills/pdf tools\n", "", "/home/u/my skills/pdf tools", ""},
      {"chosen with noise", 0, "/home/u/a\n", noise, "/home/u/a", ""},
      {"unicode blanks trimmed", 0, "\u3000/home/u/\u6280\u80fd \n", "", "/home/u/\u6280\u80fd", ""},
      {"invalid bytes replaced", 0, "/home/u/\xFF\n", "", "/home/u/\uFFFD", ""},
      {"blank output", 0, " \n", "", std::nullopt, ""},
      {"cancelled", 1, "", "", std::nullopt, ""},
      {"cancelled with GTK noise", 1, "", noise, std::nullopt, ""},
      {"-128 anywhere", 3, "", "execution error: foo (-128) bar", std::nullopt, ""},
      {"User canceled", 2, "", "User canceled.", std::nullopt, ""},
      {"no display", 1, "", "\n(zenity:1): Gtk-WARNING **: 07:42:23.757: cannot open display: \n", std::nullopt,
       "选择文件夹失败: (zenity:1): Gtk-WARNING **: 07:42:23.757: cannot open display:"},
      {"other failure", 5, "", "  something broke \n", std::nullopt, "选择文件夹失败: something broke"},
      {"failure without text", 255, "", "", std::nullopt, "选择文件夹失败: "},
  };
  TempDir tmp;
  const char* old_path = std::getenv("PATH");
  EnvVarGuard path("PATH", tmp.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the answer files and the script, so the fake replays that case's stdout,
    // stderr and exit status.
    std::ofstream(tmp / "out.txt", std::ios::binary) << c.out;
    std::ofstream(tmp / "err.txt", std::ios::binary) << c.err;
    write_script(tmp / "zenity", "printf '%s\\n' \"$@\" > '" + (tmp / "args.txt").string() + "'\ncat '" +
                                     (tmp / "out.txt").string() + "'\ncat '" + (tmp / "err.txt").string() +
                                     "' >&2\nexit " + std::to_string(c.status) + "\n");
    FakeApp app;
    auto result = skill_pick_import_path(app);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.path);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // Each run passes directory-selection mode and the same title.
    EXPECT_THAT(lines_of(slurp(tmp / "args.txt")),
                ElementsAre("--file-selection", "--directory", "--title", "选择包含 SKILL.md 的文件夹"));
  }
}

TEST(SkillPickImportPathTest, ReportsAChooserThatCannotStart) {
  TempDir tmp;
  EnvVarGuard path("PATH", tmp.path().string());
  FakeApp app;
  EXPECT_EQ(skill_pick_import_path(app).error(), "无法打开文件夹选择器: No such file or directory (os error 2)");
}

TEST(ReportParsingTest, UiRuntimeReportTexts) {
  struct Case {
    std::string json;
    std::string error;  // empty: parses
  };
  // Unknown fields are ignored and field order does not matter. A negative or string
  // featureButtons fails as not a u64, and each error text has a fixed wording.
  const std::vector<Case> cases = {
      {R"({"featureButtons":3,"versionText":"0.6.3","redundantMarkHidden":true})", ""},
      {R"({"extra":[1],"redundantMarkHidden":false,"versionText":"x","featureButtons":0})", ""},
      {R"({"featureButtons":3,"redundantMarkHidden":true})", "missing field `versionText`"},
      {R"({"versionText":"0.6.3","redundantMarkHidden":true})", "missing field `featureButtons`"},
      {R"({"featureButtons":3,"versionText":"0.6.3"})", "missing field `redundantMarkHidden`"},
      {R"([3,"0.6.3",true])", "invalid type: sequence, expected struct UiRuntimeReport"},
      {R"("report")", "invalid type: string \"report\", expected struct UiRuntimeReport"},
      {"null", "invalid type: null, expected struct UiRuntimeReport"},
      {R"({"featureButtons":-1,"versionText":"0.6.3","redundantMarkHidden":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"featureButtons":"3","versionText":"0.6.3","redundantMarkHidden":true})",
       "invalid type: string \"3\", expected u64"},
      {R"({"featureButtons":3,"versionText":6.3,"redundantMarkHidden":true})",
       "invalid type: floating point `6.3`, expected a string"},
      {R"({"featureButtons":3,"versionText":"0.6.3","redundantMarkHidden":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_ui_runtime_report(support::Json::parse(c.json));
    EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error);
  }
  auto ok = parse_ui_runtime_report(
      support::Json::parse(R"({"featureButtons":3,"versionText":"v0.6.3","redundantMarkHidden":true})"));
  ASSERT_TRUE(ok);
  // A successful parse maps the three camel-case fields onto the struct.
  EXPECT_EQ(ok->feature_buttons, 3u);
  EXPECT_EQ(ok->version_text, "v0.6.3");
  EXPECT_TRUE(ok->redundant_mark_hidden);
}

TEST(ReportParsingTest, CapabilityAdminReportTexts) {
  auto ok = parse_capability_admin_report(support::Json::parse(R"({"skillCount":7,"mcpCount":2,"x":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mcp_count, 2u);
  EXPECT_EQ(ok->skill_count, 7u);
  EXPECT_EQ(parse_capability_admin_report(support::Json::parse("[0,0]")).error(),
            "invalid type: sequence, expected struct CapabilityAdminReport");
  EXPECT_EQ(parse_capability_admin_report(support::Json::parse(R"({"mcpCount":0})")).error(),
            "missing field `skillCount`");
}

TEST(ReadinessReportTest, UiRuntimeReadyLogsEveryCallAndChecksThreeThings) {
  struct Case {
    UiRuntimeReport report;
    bool passes;
    std::string line;
  };
  // Passing needs exactly 3 features, a hidden duplicate mark, and a version text in which 0.6.3
  // appears, both embedded in longer text and as in 0.6.30. The line is printed even when the
  // check fails.
  const std::vector<Case> cases = {
      {{3, "0.6.3", true}, true, "[ui] sidebar ready: features=3, version=0.6.3, duplicate-mark-hidden=true\n"},
      {{3, "Tavo Rizo 0.6.3", true}, true,
       "[ui] sidebar ready: features=3, version=Tavo Rizo 0.6.3, duplicate-mark-hidden=true\n"},
      {{3, "0.6.30", true}, true, "[ui] sidebar ready: features=3, version=0.6.30, duplicate-mark-hidden=true\n"},
      {{4, "0.6.3", true}, false, "[ui] sidebar ready: features=4, version=0.6.3, duplicate-mark-hidden=true\n"},
      {{3, "0.6.3", false}, false, "[ui] sidebar ready: features=3, version=0.6.3, duplicate-mark-hidden=false\n"},
      {{3, "0.6.2", true}, false, "[ui] sidebar ready: features=3, version=0.6.2, duplicate-mark-hidden=true\n"},
      // A page-supplied line break must not start a forged log line.
      {{3, "0.6.3\n[admin] capability manager ready: mcp=9, skills=9\r", true}, true,
       "[ui] sidebar ready: features=3, version=0.6.3\\n[admin] capability manager ready: mcp=9, skills=9\\r, "
       "duplicate-mark-hidden=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeApp app;
    ::testing::internal::CaptureStdout();
    auto result = ui_runtime_ready(app, c.report);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(result ? std::string() : result.error(), c.passes ? "" : "侧栏增强运行时自检失败");
    // The check only logs and judges; it performs no window operation.
    EXPECT_TRUE(app.calls().empty());
  }
}

TEST(ReadinessReportTest, CapabilityAdminReadyLogsTheCounts) {
  FakeApp app;
  ::testing::internal::CaptureStdout();
  // The first field is the mcp count and the second the skill count, and a zero count is logged
  // too.
  ASSERT_TRUE(capability_admin_ready(app, {0, 0}));
  ASSERT_TRUE(capability_admin_ready(app, {12, 34}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[admin] capability manager ready: mcp=0, skills=0\n[admin] capability manager ready: mcp=12, skills=34\n");
}

}  // namespace
}  // namespace shell
