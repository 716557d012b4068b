/*
 * Starts child processes: the argument and environment vectors are built first, then vfork runs a
 * child that sets its process group, parent-death signal and data limit, resets signals, wires
 * descriptors and calls execvpe, sending any errno back through a close-on-exec pipe. Children
 * that must die with this process are started on one lifelong thread, since the kernel ties that
 * signal to the starting thread. Reaping stores the raw status in Child, so later reaps return at
 * once. run_and_capture joins a start, a poll loop over both pipes and a blocking reap.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "support/descriptor_limit.h"
#include "support/threads.h"

extern char** environ;

namespace support {

// Sets both fields to -1, so a second call closes nothing again.
void Child::close_pipes() {
  if (stdout_fd >= 0) ::close(stdout_fd);
  if (stderr_fd >= 0) ::close(stderr_fd);
  stdout_fd = stderr_fd = -1;
}

namespace {

// The argument and environment vectors of one start, built before any fork.
struct LaunchVectors {
  std::vector<std::string> env_store;
  std::vector<std::string> argv_store;
  // These point into the stores' strings and are taken only once each store is complete, since
  // growing a vector of strings can move a short string's characters.
  std::vector<char*> envp;
  std::vector<char*> argv;

  // Example: env_set {PATH, /x} with an inherited PATH=/usr/bin drops the inherited entry and
  // appends PATH=/x; an inherited entry without '=' uses the whole string as its key.
  explicit LaunchVectors(const ProcessSpec& spec) {
    std::map<std::string, std::string> overrides(spec.env_set.begin(), spec.env_set.end());
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      if (overrides.count(key)) continue;
      env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : spec.env_set) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// Runs jobs on one thread that never ends, so a child started there keeps
// its parent-death signal until the whole process goes.
class LifelongThread {
 public:
  // None while no thread can be started for it; a later call tries again.
  static LifelongThread* instance() {
    static std::mutex mutex;
    static LifelongThread* self = nullptr;  // never destroyed: the thread outlives static destruction
    std::lock_guard lock(mutex);
    if (!self) {
      auto* made = new LifelongThread();
      // On failure nothing is stored, so the next call tries to start the thread again.
      if (!try_start_detached([made] { made->loop(); })) {
        delete made;
        return nullptr;
      }
      self = made;
    }
    return self;
  }
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    // An exception thrown by fn is carried by the future and thrown again from result.get() in the
    // caller.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // The job holds the task by reference; this stays valid because run does not return until
      // result.get() sees the task finished.
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  LifelongThread() = default;
  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate keeps spurious wakeups from popping an empty deque.
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// vfork + exec, the way posix_spawn starts a child (no fork handlers, no
// copy of this large process), with what posix_spawn cannot do: the
// parent-death signal, limits. Only async-signal-safe calls between the
// two, with every signal blocked until the child has reset its handlers. An
// exec failure comes back through a pipe.
std::expected<pid_t, int> fork_child(const ProcessSpec& spec, LaunchVectors& v, int out_w, int err_w) {
  int report[2];
  // Close-on-exec, so a successful exec closes the write end and the parent's read sees end of
  // stream.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t parent = ::getpid();
  sigset_t all, saved;
  // While the vfork child shares this process's memory and stack, no signal handler may run in it;
  // the child unblocks only after resetting every handler.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::vfork();
  // The parent resumes only once the child has exec'd or exited, and then restores its own mask.
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    // _exit rather than exit, so nothing of the shared parent state, such as atexit handlers or
    // stdio buffers, runs in the child.
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (spec.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    if (spec.join_process_group > 0 && ::setpgid(0, spec.join_process_group) != 0) fail(errno);
    if (spec.die_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    restore_inherited_descriptor_limit();
    if (spec.data_limit_bytes > 0) {
      // Only ever lowered: a lower limit this process runs under stays.
      rlimit limit{};
      if (::getrlimit(RLIMIT_DATA, &limit) != 0) fail(errno);
      // Example: 1 GiB asked under a soft limit of 512 MiB gives 512 MiB, set as both soft and
      // hard limit.
      rlim_t bytes = spec.data_limit_bytes;
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) bytes = limit.rlim_max;
      if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bytes) bytes = limit.rlim_cur;
      limit = {bytes, bytes};
      if (::setrlimit(RLIMIT_DATA, &limit) != 0) fail(errno);
    }
    // The parent may have ended before the death signal was set.
    if (spec.die_with_parent && ::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers go back to default before the mask is cleared below, so no inherited handler can
    // run in the child.
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // The order sets who wins: the socket gives stdin and stdout, the pipes then take stdout and
    // stderr, stdin_fd then takes stdin, and stdin_null, applied last, overrides both.
    if (spec.stdio_socket >= 0 && (::dup2(spec.stdio_socket, 0) < 0 || ::dup2(spec.stdio_socket, 1) < 0))
      fail(errno);
    if (out_w >= 0 && ::dup2(out_w, 1) < 0) fail(errno);
    if (err_w >= 0 && ::dup2(err_w, 2) < 0) fail(errno);
    if (spec.stdin_fd >= 0 && ::dup2(spec.stdin_fd, 0) < 0) fail(errno);
    // A descriptor already at 3 would make dup2 a no-op that leaves close-on-exec set, so the flag
    // is cleared instead.
    if (spec.fd3 == 3 && ::fcntl(3, F_SETFD, 0) != 0) fail(errno);
    if (spec.fd3 > 3 && ::dup2(spec.fd3, 3) < 0) fail(errno);
    if (spec.stdin_null) {
      int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0) fail(errno);
      if (null_fd != 0) ::close(null_fd);
    }
    if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail(errno);
    ::execvpe(spec.program.c_str(), v.argv.data(), v.envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  // Reads 0 bytes once exec succeeded, or a whole int carrying the child's errno.
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    // Reaps the failed child so it does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

}  // namespace

std::expected<Child, int> spawn_process(const ProcessSpec& spec) {
  // A data limit is refused unless the child also dies with this process.
  if (spec.data_limit_bytes > 0 && !spec.die_with_parent) return std::unexpected(EINVAL);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  if (spec.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (spec.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return std::unexpected(e);
  }

  LaunchVectors vectors(spec);
  std::expected<pid_t, int> pid;
  if (spec.die_with_parent) {
    auto* lifelong = LifelongThread::instance();
    if (lifelong)
      pid = lifelong->run([&] { return fork_child(spec, vectors, out[1], err[1]); });
    else
      pid = std::unexpected(EAGAIN);
  } else {
    pid = fork_child(spec, vectors, out[1], err[1]);
  }
  if (!pid) {
    close_all();
    return std::unexpected(pid.error());
  }
  Child child;
  child.pid = *pid;
  if (spec.pipe_stdout) {
    ::close(out[1]);
    child.stdout_fd = out[0];
  }
  if (spec.pipe_stderr) {
    ::close(err[1]);
    child.stderr_fd = err[0];
  }
  return child;
}

bool try_reap(Child& child) {
  // A stored status makes repeated reaps return true without another waitpid.
  if (child.wait_status) return true;
  int status = 0;
  // 0 means still running; an error also returns false.
  pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.wait_status = status;
    return true;
  }
  return false;
}

bool wait_child(Child& child) {
  if (child.wait_status) return true;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(child.pid, &status, 0);
    if (r == child.pid) {
      child.wait_status = status;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    // Any error other than EINTR, such as a child already reaped elsewhere, returns false with no
    // status stored.
    return false;
  }
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // A null abbreviation leaves the name out, giving e.g. "signal: 40".
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
    return fmt::format("signal: {}{}{}", sig, name, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  // Reached for a status that is neither an exit nor a signal death, such as a stopped child.
  return fmt::format("unknown wait status: {:#x}", status);
}

std::string read_all_and_close(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends reading like end of stream, keeping what was read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<CapturedRun, int> run_and_capture(const std::string& program,
                                                const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  return run_and_capture(std::move(spec));
}

std::expected<CapturedRun, int> run_and_capture(ProcessSpec spec) {
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto child = spawn_process(spec);
  if (!child) return std::unexpected(child.error());
  CapturedRun run;
  // Drain both pipes together so neither can fill up and stall the child.
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so a closed end returns 0 and is counted as closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // An interrupted read moves on; the next poll reports that descriptor again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  // The loop has already closed both pipes, so the Child must not refer to them.
  child->stdout_fd = child->stderr_fd = -1;
  wait_child(*child);
  run.wait_status = child->wait_status.value_or(0);
  return run;
}

}  // namespace support
