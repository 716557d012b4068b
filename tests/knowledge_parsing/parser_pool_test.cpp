#include "knowledge_parsing/parser_pool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "knowledge_parsing/parser_calls.h"
#include "platform/api/quitting.h"
#include "support/env_var_guard.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A stand-in for the worker: a shell script that writes its pid, then behaves.
std::filesystem::path write_worker(const std::filesystem::path& dir, const std::string& body) {
  auto path = dir / "worker.sh";
  std::ofstream(path) << "#!/bin/sh\necho $$ > '" << (dir / "worker.pid").string() << "'\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

bool process_gone(const std::filesystem::path& pid_file) {
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid > 0 && ::kill(pid, 0) != 0;
}

}  // namespace

// Whatever a worker does, the request fails with the worker's own text, the
// worker is gone, and the next request is served by a new one.
TEST(ParserPool, AFailingWorkerFailsItsRequestAlone) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;  // the start of the error text
  } cases[] = {
      {"dies by a signal", "kill -SEGV $$", "文字提取进程异常结束: signal: 11 (SIGSEGV)"},
      {"ends without a reply", "exit 3", "文字提取进程异常结束: exit status: 3"},
      {"answers beyond the cap", "printf '\\377\\377\\377\\177'; exec sleep 60", "文字提取结果超过 256 MB，已停止解析"},
      {"killed within its reply (as for its memory)", "printf '\\144\\000\\000\\000abc'; kill -KILL $$",
       "文字提取进程异常结束: signal: 9 (SIGKILL)"},
      {"answers fields that do not add up", "printf '\\006\\000\\000\\000\\011\\000\\000\\000ab'; exec cat > /dev/null",
       "文字提取进程的回复无法识别: fields do not add up to the message"},
      {"answers out of form", "printf '\\011\\000\\000\\000\\005\\000\\000\\000bogus'; exec cat > /dev/null",
       "文字提取进程的回复无法识别: bogus"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    knowledge_parsing::end_idle_parsers();
    {
      testing_support::EnvVarGuard program("TAVO_PARSER_BIN", write_worker(dir.path(), c.script).string());
      auto started = std::chrono::steady_clock::now();
      auto header = knowledge_parsing::check_image_header_in_worker(dir / "scan.png");
      ASSERT_FALSE(header) << c.name;
      EXPECT_TRUE(header.error().starts_with(c.expected)) << c.name << ": " << header.error();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
      knowledge_parsing::end_idle_parsers();
      EXPECT_TRUE(process_gone(dir / "worker.pid")) << c.name;
    }
    auto header = knowledge_parsing::check_image_header_in_worker(dir / "scan.png");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "无法读取该图片文件") << c.name;
  }

  knowledge_parsing::end_idle_parsers();
  testing_support::EnvVarGuard missing("TAVO_PARSER_BIN", "/nonexistent/tavo-rizo-parser");
  auto header = knowledge_parsing::check_image_header_in_worker("/nonexistent/scan.png");
  ASSERT_FALSE(header);
  // The program is named: a missing one is a setup fault, not a file's.
  EXPECT_EQ(header.error(), "无法启动文字提取进程 /nonexistent/tavo-rizo-parser: " + support::os_error_text(ENOENT));
}

// A worker that never answers, or stops partway through its answer, is
// ended at the request's budget and that request fails with the budget named.
TEST(ParserPool, AWorkerPastItsBudgetIsEnded) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"never answers", "exec sleep 60"},
      {"stops within its answer", "printf '\\144\\000\\000\\000abc'; exec sleep 60"},
  };
  testing_support::EnvVarGuard budget("TAVO_PARSER_BUDGET_SECONDS", "1");
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    knowledge_parsing::end_idle_parsers();
    testing_support::EnvVarGuard program("TAVO_PARSER_BIN", write_worker(dir.path(), c.script).string());
    auto started = std::chrono::steady_clock::now();
    auto header = knowledge_parsing::check_image_header_in_worker(dir / "scan.png");
    ASSERT_FALSE(header) << c.name;
    EXPECT_EQ(header.error(), "文字提取超时（1 秒），已停止解析") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
    EXPECT_TRUE(process_gone(dir / "worker.pid")) << c.name;
  }
}

TEST(ParserPool, BudgetsAreOverriddenOnlyByAPositiveWholeNumber) {
  struct Case {
    const char* set;
    std::chrono::seconds expected;
  } cases[] = {{"5", 5s}, {"", 90s}, {"0", 90s}, {"-3", 90s}, {"5s", 90s}, {"abc", 90s}};
  for (const auto& c : cases) {
    testing_support::EnvVarGuard budget("TAVO_PARSER_BUDGET_SECONDS", c.set);
    EXPECT_EQ(knowledge_parsing::parser_budget(90s), c.expected) << c.set;
  }
}

TEST(ParserPool, OneWorkerServesRequestAfterRequest) {
  knowledge_parsing::end_idle_parsers();
  size_t before = knowledge_parsing::parsers_started();
  for (int i = 0; i < 3; ++i) {
    auto header = knowledge_parsing::check_image_header_in_worker("/nonexistent/scan.png");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "无法读取该图片文件");
  }
  EXPECT_EQ(knowledge_parsing::parsers_started() - before, 1u);
  // Ended, the next request starts another.
  knowledge_parsing::end_idle_parsers();
  EXPECT_FALSE(knowledge_parsing::check_image_header_in_worker("/nonexistent/scan.png"));
  EXPECT_EQ(knowledge_parsing::parsers_started() - before, 2u);
}

// The signal a terminal sends the app's whole process group (Ctrl-C, a
// closed terminal) never reaches a worker, which leads a group of its own;
// and a worker that ends while the app quits fails its request with the
// quit's text, never as the document's fault.
TEST(ParserPool, AWorkerIsOutOfTheAppsGroupAndItsEndInAQuitBlamesNoDocument) {
  {
    testing_support::TempDir dir;
    knowledge_parsing::end_idle_parsers();
    testing_support::EnvVarGuard program(
        "TAVO_PARSER_BIN",
        write_worker(dir.path(), "cut -d' ' -f5 /proc/$$/stat > '" + (dir / "pgid").string() + "'; exit 3").string());
    ASSERT_FALSE(knowledge_parsing::check_image_header_in_worker(dir / "scan.png"));
    int worker = 0, group = 0;
    std::ifstream(dir / "worker.pid") >> worker;
    std::ifstream(dir / "pgid") >> group;
    ASSERT_GT(worker, 0);
    EXPECT_EQ(group, worker);
    EXPECT_NE(group, ::getpgrp());
  }

  // The app's handler marks the quit as the signal comes; here the worker
  // sends it, then dies.
  struct sigaction quit {}, before {};
  quit.sa_handler = [](int) { platform::mark_quit_begun(); };
  ASSERT_EQ(::sigaction(SIGUSR1, &quit, &before), 0);
  testing_support::TempDir dir;
  knowledge_parsing::end_idle_parsers();
  {
    auto worker = write_worker(dir.path(), "kill -USR1 $PPID; sleep 0.3; kill -SEGV $$");
    testing_support::EnvVarGuard program("TAVO_PARSER_BIN", worker.string());
    auto header = knowledge_parsing::check_image_header_in_worker(dir / "scan.png");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), knowledge_parsing::kStoppedByQuitText);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
  platform::quit_begun = false;
  knowledge_parsing::end_idle_parsers();
}
