// The guard ends the harness's process group once this process lets go of it
// (as when it is gone), and is itself ended by a stop that kills the group.
#include "zel_server/group_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/group_members.h"
#include "support/process.h"
#include "zel_server/harness_test_support.h"
#include "zel_server/process_ops.h"

namespace {

using namespace std::chrono_literals;
using testing_support::group_members;

std::filesystem::path guard_program() { return std::filesystem::path(TAVO_TEST_BINARY_DIR) / "bin" / "tavo-rizo-guard"; }

// A group leader running `script` under sh; the script prints the pid of the
// child it leaves in the group.
struct Group {
  support::Child leader;
  pid_t child = -1;

  explicit Group(const std::string& script) {
    support::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.new_process_group = true;
    spec.stdin_null = true;
    spec.pipe_stdout = true;
    leader = support::spawn_process(spec).value();
  }
  void read_child() {
    std::string line;
    char c;
    while (::read(leader.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    child = std::stoi(line);
  }
  ~Group() {
    ::kill(-leader.pid, SIGKILL);
    support::wait_child(leader);
    leader.close_pipes();
  }
};

TEST(GroupGuard, LetGoItEndsEverythingLeftInTheGroup) {
  struct Case {
    const char* name;
    const char* script;
    bool reap_leader_first;  // the harness itself exited and was reaped
  } cases[] = {
      {"a leader and its child", "sleep 30 & echo $!; wait", false},
      {"members that ignore TERM, after the grace", "trap '' TERM; sleep 30 & echo $!; wait", false},
      {"the child of a leader already reaped", "sleep 30 & echo $!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(c.script);
    auto guard = zel_server::GroupGuard::start(group.leader.pid, guard_program());
    ASSERT_TRUE(guard) << guard.error();
    group.read_child();
    if (c.reap_leader_first) {
      ASSERT_TRUE(support::wait_child(group.leader));
    }
    EXPECT_TRUE(zel_test::process_alive(group.child));
    // The guard is one of the group: its id stays the group's.
    EXPECT_GE(group_members(group.leader.pid).size(), c.reap_leader_first ? 2u : 3u);

    guard->release();
    EXPECT_TRUE(zel_test::wait_until([&] { return group_members(group.leader.pid).empty(); }, 5s))
        << group_members(group.leader.pid).size() << " left";
  }
}

TEST(GroupGuard, AStopThatKillsTheGroupEndsTheGuardToo) {
  Group group("sleep 30 & echo $!; wait");
  auto guard = zel_server::GroupGuard::start(group.leader.pid, guard_program());
  ASSERT_TRUE(guard) << guard.error();
  group.read_child();
  zel_server::kill_process_group(group.leader);
  EXPECT_TRUE(zel_test::wait_until([&] { return group_members(group.leader.pid).empty(); }, 5s));
}

TEST(GroupGuard, AMissingProgramOrGroupIsAnErrorAndAGroupItIsNotInIsLeftAlone) {
  Group group("sleep 30 & echo $!; wait");
  EXPECT_FALSE(zel_server::GroupGuard::start(group.leader.pid, "/nonexistent/tavo-rizo-guard"));
  // Started outside the group it names, the program does nothing.
  auto stray = support::run_and_capture(guard_program().string(), {std::to_string(group.leader.pid)});
  ASSERT_TRUE(stray);
  EXPECT_TRUE(WIFEXITED(stray->wait_status) && WEXITSTATUS(stray->wait_status) == 2);
  EXPECT_TRUE(zel_test::process_alive(group.leader.pid));
  // A group that does not exist cannot be joined.
  support::Child gone = support::spawn_process({.program = "true", .new_process_group = true}).value();
  support::wait_child(gone);
  EXPECT_FALSE(zel_server::GroupGuard::start(gone.pid, guard_program()));
}

}  // namespace
