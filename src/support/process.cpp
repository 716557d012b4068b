#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace support {

void Child::close_pipes() {
  if (stdout_fd >= 0) ::close(stdout_fd);
  if (stderr_fd >= 0) ::close(stderr_fd);
  stdout_fd = stderr_fd = -1;
}

std::expected<Child, int> spawn_process(const ProcessSpec& spec) {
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 1 and 2 clears close-on-exec on the child's copies only.
  if (spec.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (spec.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (spec.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::map<std::string, std::string> overrides(spec.env_set.begin(), spec.env_set.end());
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (overrides.count(key)) continue;
    env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.env_set) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(rc);
  }
  Child child;
  child.pid = pid;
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
  if (child.wait_status) return true;
  int status = 0;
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
    return false;
  }
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
    return fmt::format("signal: {}{}{}", sig, name, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("unknown wait status: {:#x}", status);
}

std::string read_all_and_close(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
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
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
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
  child->stdout_fd = child->stderr_fd = -1;
  wait_child(*child);
  run.wait_status = child->wait_status.value_or(0);
  return run;
}

}  // namespace support
