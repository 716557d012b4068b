/*
 * Tests running the analysis harness as a child process. run_harness_launch takes a process spec
 * and a timeout and turns stdout, the exit status, size limits and the time limit into a reply or
 * a user-facing error. harness_analysis_launch builds the command and checks the prompt, and
 * run_headless_harness ties both to the app's environment. Most cases use /bin/sh -c scripts so
 * each outcome can be produced on demand.
 */
#include "knowledge_ai/harness_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using knowledge_ai::run_harness_launch;
using namespace std::chrono_literals;

namespace {

support::ProcessSpec shell(const std::string& script) {
  support::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

std::string reply_text(const support::Result<knowledge_ai::AnalysisReply>& reply) {
  // Flattens a result into one string so success text and error messages compare in a single
  // EXPECT_EQ.
  return reply ? "ok:" + reply->text : "error:" + reply.error();
}

// True once no process with that id is left (a zombie counts as gone).
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process is gone. Otherwise the state letter sits two characters after
    // the last ')', because the name may itself hold parentheses, and Z marks a zombie. Up to 100
    // polls of 20 ms give it about two seconds.
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  // Stays 0 when the file is missing or empty, which the callers' ASSERT_GT catches.
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace

TEST(HarnessRun, OutcomesOfTheRun) {
  const std::string too_large = "模型输出超过安全上限，请缩小分析范围";
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  } cases[] = {
      {"colour codes are stripped", R"(printf '\033[1mHello\033[0m world \033[31')", "ok:Hello world"},
      {"an ESC without '[' stays", R"(printf 'a\033]b')", "ok:a\x1b]b"},
      {"error stream is ignored", "echo noise >&2; echo '  answer  '", "ok:answer"},
      {"blank output", R"(printf '  \n\t ')", "error:Quorvane Harness 没有返回分析内容"},
      {"exit code", "echo partial; exit 3",
       "error:Quorvane Harness 分析失败（退出状态 exit status: 3），请检查默认模型配置"},
      {"terminating signal", "echo partial; kill -9 $$",
       "error:Quorvane Harness 分析失败（退出状态 signal: 9 (SIGKILL)），请检查默认模型配置"},
      {"9 MiB on standard output", "head -c 9437184 /dev/zero | tr '\\0' a", "error:" + too_large},
      {"9 MiB on standard error", "head -c 9437184 /dev/zero >&2; echo fine", "error:" + too_large},
      {"invalid UTF-8 is replaced", R"(printf 'a\377b')", "ok:a\xEF\xBF\xBD" "b"},
  };
  // Output is trimmed and ESC [ colour sequences are removed, even one cut off at the end. A 9 MiB
  // flood on either stream is refused, so stderr is read though never returned. The last literal
  // is split after \xBD so that b is not read as part of the hex escape.
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(run_harness_launch(shell(c.script), 20s)), c.expected) << c.name;
  }
}

TEST(HarnessRun, KeepsExactlyEightMebibytes) {
  auto reply = run_harness_launch(shell("head -c 8388608 /dev/zero | tr '\\0' a"), 20s);
  ASSERT_TRUE(reply) << reply.error();
  // Exactly 8 MiB is kept whole, so the limit that refuses 9 MiB still allows this size.
  EXPECT_EQ(reply->text.size(), 8'388'608u);
}

TEST(HarnessRun, TimeOutKillsTheWholeGroup) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      // The harness itself never ends.
      {"running harness", "sleep 30 & echo $! > " + (dir / "a").string() + "; wait"},
      // The harness ended, a grandchild still holds the output pipe.
      {"pipe held by a grandchild", "sleep 30 & echo $! > " + (dir / "b").string() + "; echo partial"},
  };
  // i follows the case order, pairing each case with the file its script wrote the background
  // sleep's process id to.
  int i = 0;
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    // With a 500 ms timeout neither case may return its partial output; in the second the harness
    // has exited, but its background sleep still holds the output pipe open.
    EXPECT_EQ(reply_text(run_harness_launch(shell(c.script), 500ms)),
              "error:Quorvane Harness 分析超时，请检查模型配置后重试")
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    pid_t grandchild = read_pid(dir / (i++ == 0 ? "a" : "b"));
    ASSERT_GT(grandchild, 0) << c.name;
    // The background sleep must be gone too, so the timeout kills the whole process group and not
    // just the shell.
    EXPECT_TRUE(process_gone(grandchild)) << c.name;
  }
}

TEST(HarnessRun, StartFailure) {
  support::ProcessSpec spec;
  spec.program = "/nonexistent/harness";
  // No arguments are set, because only the program path matters for a start failure.
  EXPECT_EQ(reply_text(run_harness_launch(spec, 5s)), "error:启动 Quorvane Harness 分析失败");
}

TEST(HarnessRun, PromptMustFitOneArgument) {
  zel_server::HarnessCommand command{"zel", {}};
  // 131,071 bytes are accepted and 131,072 are refused with the one-argument limit message.
  EXPECT_TRUE(knowledge_ai::harness_analysis_launch(command, "/h", std::string(131'071, 'x')));
  auto too_long = knowledge_ai::harness_analysis_launch(command, "/h", std::string(131'072, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("超过单个命令参数上限"), std::string::npos) << too_long.error();
  // The length 3 keeps the embedded NUL in the string, and a prompt that holds one is refused.
  EXPECT_FALSE(knowledge_ai::harness_analysis_launch(command, "/h", std::string("a\0b", 3)));
}

TEST(HarnessRun, ApplicationRunPassesPromptHomeAndClosedInput) {
  testing_support::TempDir dir;
  auto script = dir / "zel";
  // The script prints its first three arguments, their count, ZEL_HOME and ZEL_PERMISSION_MODE,
  // then reports whether a line can still be read from stdin.
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s|%s|%s|%s|%s|%s' \"$1\" \"$2\" \"$3\" \"$#\" \"$ZEL_HOME\" \"$ZEL_PERMISSION_MODE\"\n"
                           "if read line; then echo '|stdin open'; fi\n";
  // owner_all makes the script executable so it can be started as the harness.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testing_support::EnvVarGuard bin("ZEL_BIN", script.string());
  testing_support::EnvVarGuard home("ZEL_HOME", (dir / "home").string());
  testing_support::FakeApp app;
  auto reply = knowledge_ai::run_headless_harness(app, "总结 这份 资料", 20s);
  ASSERT_TRUE(reply) << reply.error();
  // The missing |stdin open suffix shows the harness gets a closed input, and the count 3 shows
  // the prompt with spaces arrives as one argument.
  EXPECT_EQ(reply->text, "--profile|headless|总结 这份 资料|3|" + (dir / "home").string() + "|read-only");
  EXPECT_EQ(reply->provider, "harness");
  EXPECT_EQ(reply->model, "Quorvane Harness 默认模型");
}
