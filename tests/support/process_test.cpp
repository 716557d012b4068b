// Children started to die with us: the same start as any other child, and a
// child started from a short-lived thread must outlive that thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/descriptor_limit.h"
#include "support/process.h"

namespace {

using support::ProcessSpec;

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TiedChild, StartsLikeAnyChild) {
  struct Case {
    const char* name;
    bool tied;
  };
  for (auto c : {Case{"untied", false}, Case{"tied", true}}) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.program = "sh";
    // Field 5 of /proc/PID/stat is the process group.
    spec.args = {"-c", "read -r stat < /proc/$$/stat; set -- $stat; echo \"$WHO $5 $$\"; echo oops >&2; exit 3"};
    spec.env_set = {{"WHO", "child"}};
    spec.new_process_group = true;
    spec.stdin_null = true;
    spec.pipe_stdout = true;
    spec.pipe_stderr = true;
    spec.die_with_parent = c.tied;
    auto child = support::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    std::string out = read_all(child->stdout_fd);
    std::string err = read_all(child->stderr_fd);
    ASSERT_TRUE(support::wait_child(*child));
    child->close_pipes();
    EXPECT_EQ(out, "child " + std::to_string(child->pid) + " " + std::to_string(child->pid) + "\n")
        << "the child leads its own group";
    EXPECT_EQ(err, "oops\n");
    EXPECT_TRUE(WIFEXITED(*child->wait_status) && WEXITSTATUS(*child->wait_status) == 3);
  }
}

// A tied child runs under the data limit asked for (soft and hard), never
// above a lower one this process runs under; an untied start cannot set one.
TEST(TiedChild, RunsUnderItsDataLimit) {
  auto child_limits = [](uint64_t bytes) -> std::string {
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "ulimit -S -d; ulimit -H -d"};
    spec.pipe_stdout = true;
    spec.die_with_parent = true;
    spec.data_limit_bytes = bytes;
    auto child = support::spawn_process(spec);
    if (!child) return "error " + std::to_string(child.error());
    std::string out = read_all(child->stdout_fd);
    support::wait_child(*child);
    child->close_pipes();
    return out;
  };
  EXPECT_EQ(child_limits(256ull << 20), "262144\n262144\n");
#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory passes any such limit of this process
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &saved), 0);
  rlimit lower{saved.rlim_max == RLIM_INFINITY ? (4ull << 30) : saved.rlim_max / 2, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &lower), 0);
  std::string kept = child_limits(~0ull >> 1);
  ::setrlimit(RLIMIT_DATA, &saved);
  std::string expected = std::to_string(lower.rlim_cur / 1024) + "\n";
  EXPECT_EQ(kept, expected + expected);
#endif
  ProcessSpec untied;
  untied.program = "true";
  untied.data_limit_bytes = 1 << 20;
  auto refused = support::spawn_process(untied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EINVAL);
}

TEST(TiedChild, MissingProgramIsAnError) {
  for (bool tied : {false, true}) {
    ProcessSpec spec;
    spec.program = "/nonexistent/program";
    spec.die_with_parent = tied;
    auto child = support::spawn_process(spec);
    ASSERT_FALSE(child) << tied;
    EXPECT_EQ(child.error(), ENOENT);
  }
}

TEST(TiedChild, OutlivesTheThreadThatAskedForIt) {
  support::Child child;
  std::thread([&] {
    ProcessSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    spec.die_with_parent = true;
    auto started = support::spawn_process(spec);
    ASSERT_TRUE(started);
    child = *started;
  }).join();
  ASSERT_GT(child.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(support::try_reap(child)) << "the child died with the thread that started it";
  ::kill(child.pid, SIGKILL);
  support::wait_child(child);
}

// Started under a desktop session's soft limit, the program raises its own
// towards the hard one (up to the ceiling); every child, tied or not, starts
// under the one the program inherited. In a process of its own, as the
// raise is once per program.
void raise_then_start_children() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 512;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
  support::raise_descriptor_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? support::kDescriptorLimitCeiling
                                                        : std::min(limit.rlim_max, support::kDescriptorLimitCeiling);
  if (raised.rlim_cur != wanted) {
    std::fprintf(stderr, "raised to %llu\n", static_cast<unsigned long long>(raised.rlim_cur));
    std::_Exit(3);
  }
  for (bool tied : {false, true}) {
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "ulimit -Sn"};
    spec.pipe_stdout = true;
    spec.die_with_parent = tied;
    auto child = support::spawn_process(spec);
    if (!child) std::_Exit(4);
    std::string out = read_all(child->stdout_fd);
    support::wait_child(*child);
    if (out != "512\n") {
      std::fprintf(stderr, "%s child: %s\n", tied ? "tied" : "untied", out.c_str());
      std::_Exit(5);
    }
  }
  std::_Exit(0);
}

TEST(ChildDescriptorLimit, ChildrenStartUnderTheLimitTheProgramInherited) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 512) GTEST_SKIP() << "no room above 512";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raise_then_start_children(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
