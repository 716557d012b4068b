// The harness under its guard: whatever ends first (a stop, this process
// letting go, the harness itself, the guard), nothing the harness started is
// left, whether it stayed in the harness's group or made a session of its own.
#include "zel_server/harness_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/group_members.h"
#include "zel_server/harness_test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::group_members;
using testing_support::stat_field;
using zel_server::HarnessProcess;

std::filesystem::path guard_binary() { return std::filesystem::path(TAVO_TEST_BINARY_DIR) / "bin" / "tavo-rizo-guard"; }

// A harness that leaves one child in its group and one in a session of its
// own, prints "<member> <helper>" and then runs `then`.
struct Started {
  HarnessProcess harness;
  pid_t member = -1;
  pid_t helper = -1;
  int out = -1;

  explicit Started(const std::string& then, const std::filesystem::path& guard = guard_binary()) {
    support::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The helper's pid is told once it has its session (field 6 of its stat).
    spec.args = {"-c",
                 "sleep 30 & m=$!; setsid sleep 30 & h=$!; "
                 "while [ \"$(cut -d' ' -f6 /proc/$h/stat)\" != \"$h\" ]; do sleep 0.01; done; echo \"$m $h\"; " +
                     then};
    spec.pipe_stdout = true;
    spec.pipe_stderr = true;
    harness = HarnessProcess::start(spec, guard).value();
    out = harness.take_stdout();
    ::close(harness.take_stderr());
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    std::istringstream(line) >> member >> helper;
  }
  bool all_gone(bool with_helper = true) const {
    return !zel_test::process_alive(member) && !(with_helper && zel_test::process_alive(helper)) &&
           group_members(harness.pid()).empty();
  }
  ~Started() {
    if (out >= 0) ::close(out);
    for (pid_t pid : {member, helper})
      if (pid > 0 && zel_test::process_alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(HarnessProcess, WhateverEndsFirstNothingTheHarnessStartedIsLeft) {
  struct Case {
    const char* name;
    const char* then;  // what the harness does after starting its two children
    void (*end)(HarnessProcess&);
    std::optional<std::string> status;  // the harness's end as told, when it is told
    // Once its guard is gone, a process that left the harness's group has
    // no one left to end it (the README says so).
    bool helper_ends = true;
  };
  const Case cases[] = {
      {"a stop", "wait", [](HarnessProcess& h) { h.stop(); }, "signal: 9 (SIGKILL)"},
      {"a stop of a harness that ignores TERM", "trap '' TERM; wait", [](HarnessProcess& h) { h.stop(); },
       "signal: 9 (SIGKILL)"},
      {"this process lets go", "wait", [](HarnessProcess& h) { h = HarnessProcess(); }, std::nullopt},
      {"the harness exits", "exit 3", [](HarnessProcess&) {}, "exit status: 3"},
      {"the guard is killed", "wait",
       [](HarnessProcess& h) {
         // The guard is the harness's parent.
         ASSERT_EQ(::kill(static_cast<pid_t>(stat_field(h.pid(), 2)), SIGKILL), 0);
       },
       "signal: 9 (SIGKILL)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(c.then);
    ASSERT_TRUE(s.harness.guarded());
    ASSERT_GT(s.helper, 0);
    EXPECT_EQ(stat_field(s.member, 3), s.harness.pid()) << "in the harness's group";
    EXPECT_EQ(stat_field(s.helper, 4), s.helper) << "in a session of its own";
    const pid_t harness = s.harness.pid();
    c.end(s.harness);
    if (c.status) {
      ASSERT_TRUE(zel_test::wait_until([&] { return s.harness.try_reap(); }, 10s));
      EXPECT_EQ(support::exit_status_text(*s.harness.wait_status()), *c.status);
    }
    EXPECT_TRUE(zel_test::wait_until([&] { return s.all_gone(c.helper_ends) && !zel_test::process_alive(harness); }, 10s))
        << "member " << zel_test::process_alive(s.member) << ", helper " << zel_test::process_alive(s.helper);
  }
}

TEST(HarnessProcess, AStopIsDoneWhenItReturns) {
  Started s("wait");
  const pid_t harness = s.harness.pid();
  s.harness.stop();
  // Reaped: not even a zombie is left of the harness.
  EXPECT_NE(::kill(harness, 0), 0);
  EXPECT_FALSE(zel_test::process_alive(s.member));
  EXPECT_FALSE(zel_test::process_alive(s.helper));
  s.harness.stop();  // twice: nothing more
}

TEST(HarnessProcess, AHarnessThatCannotStartIsItsOwnError) {
  support::ProcessSpec spec;
  spec.program = "/nonexistent/zel";
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto started = HarnessProcess::start(spec, guard_binary());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), ENOENT);
}

TEST(HarnessProcess, WithoutItsGuardTheHarnessStillStartsAndStops) {
  Started s("wait", "/nonexistent/tavo-rizo-guard");
  EXPECT_FALSE(s.harness.guarded());
  EXPECT_TRUE(zel_test::process_alive(s.harness.pid()));
  s.harness.stop();
  EXPECT_TRUE(zel_test::wait_until([&] { return group_members(s.harness.pid()).empty(); }, 10s));
}

TEST(HarnessProcess, TheGuardsWordIsReadStrictly) {
  using Kind = zel_server::GuardReport::Kind;
  struct Case {
    const char* line;
    std::optional<std::pair<Kind, int>> report;
  };
  const Case cases[] = {
      {"started 4242", std::pair{Kind::Started, 4242}},
      {"error 2", std::pair{Kind::Error, 2}},
      {"exit 768", std::pair{Kind::Exit, 768}},
      {"exit 9", std::pair{Kind::Exit, 9}},
      {"started 1", std::nullopt},
      {"started -5", std::nullopt},
      {"error 0", std::nullopt},
      {"started 12x", std::nullopt},
      {"started ", std::nullopt},
      {"started", std::nullopt},
      {"begun 12", std::nullopt},
      {"started 99999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = zel_server::parse_guard_report(c.line);
    ASSERT_EQ(got.has_value(), c.report.has_value());
    if (got) {
      EXPECT_EQ(got->kind, c.report->first);
      EXPECT_EQ(got->value, c.report->second);
    }
  }
}

}  // namespace
