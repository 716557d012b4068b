// Children started to die with us: the same start as any other child, and a
// child started from a short-lived thread must outlive that thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
  for (auto c : {Case{"posix_spawn", false}, Case{"tied", true}}) {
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

}  // namespace
