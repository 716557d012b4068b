// tavo-rizo-guard: what the harness started ends with the application,
// however the application ended (kill -9, a crash).
//
// "tavo-rizo-guard --run <program> <args...>": the guard is the harness's
// parent, started by the application as the leader of a process group of its
// own, so that a signal to the application's whole group (kill -9 of it)
// leaves it standing to clean up. It starts the program as the leader of a
// new process group, tied to the guard (it dies with it), and adopts whatever
// the harness started and left behind, even in a session of its own (a child
// subreaper). Descriptor 3 is a lifeline to the application, close-on-exec
// on the application's side, over which the guard says "started <pid>" or
// "error <errno>" once, and "exit <wait status>" when the harness has ended. Ends, each followed by
// everything else the harness started, then by the guard itself:
//   - the harness ended on its own: TERM, and KILL after a short grace;
//   - "k" on the lifeline (the application stops the harness): KILL at once;
//   - end of the lifeline (the application let go or is gone): TERM, KILL.
//
// "tavo-rizo-guard <group>": the guard of a group already running, which it
// is a member of, with the lifeline on standard input: at its end the group
// gets TERM, and KILL after the grace. Being a member of the group, the guard
// keeps the group's id from being given to anyone else while it waits; when
// the application ends the group itself, the guard goes with it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int kGraceMs = 2000;
constexpr int kLookMs = 50;
// After the KILL, how long processes that do not go (stuck in the kernel) are
// waited for before the guard leaves them.
constexpr int kKillWaitMs = 5000;
constexpr int kLifeline = 3;

struct ProcStat {
  long pid = 0;
  char state = 0;
  long parent = 0;
  long pgrp = 0;
};

// Calls `look` for each process in /proc with its state, parent and group.
template <typename F>
void each_process(F&& look) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold anything
    // but the last ')'.
    char* close = nullptr;
    for (char* c = stat; *c; ++c)
      if (*c == ')') close = c;
    ProcStat found;
    found.pid = pid;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &found.state, &found.parent, &found.pgrp) != 3) continue;
    look(found);
  }
  ::closedir(proc);
}

bool live(const ProcStat& p) { return p.state != 'Z' && p.state != 'X'; }

// Whether a live process other than this one is in the group.
bool others_in_group(pid_t group) {
  bool found = false;
  const pid_t self = ::getpid();
  each_process([&](const ProcStat& p) {
    if (p.pid != self && p.pgrp == group && live(p)) found = true;
  });
  return found;
}

void sleep_ms(int ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

void write_line(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::send(kLifeline, text, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

int group_guard(const char* group_text) {
  char* end = nullptr;
  const pid_t group = static_cast<pid_t>(std::strtol(group_text, &end, 10));
  if (group <= 1 || *end != '\0' || ::getpgrp() != group) return 2;
  // The TERM it sends its own group must leave it standing for the KILL.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  // The first process only hands over to a detached second one, so the
  // application never waits for the guard or leaves it a zombie.
  pid_t detached = ::fork();
  if (detached < 0) return 1;
  if (detached > 0) return 0;

  // Nothing of the application's beyond the pipe.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::close_range(3, ~0U, 0);

  char buffer[256];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }

  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < kGraceMs; waited += kLookMs) {
    if (!others_in_group(group)) return 0;
    sleep_ms(kLookMs);
  }
  ::kill(-group, SIGKILL);  // this process too
  return 0;
}

// The harness under this guard, and how it ended once it did.
struct Harness {
  pid_t pid = -1;
  bool ended = false;  // seen without being reaped: its id still names its group
  int status = 0;
};

// Reaps the zombies among this process's children, the harness aside: its
// unreaped id keeps its group's id from going to anyone else.
void reap_adopted(const Harness& harness) {
  const pid_t self = ::getpid();
  each_process([&](const ProcStat& p) {
    if (p.parent == self && p.pid != harness.pid && !live(p)) (void)::waitpid(static_cast<pid_t>(p.pid), nullptr, WNOHANG);
  });
}

void look_at_harness(Harness& harness) {
  if (harness.ended) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(harness.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == harness.pid)
    harness.ended = true;
}

// Sends `sig` to the harness's group and to every process this one adopted,
// with its own group when it leads one; true when any of them still lives.
bool signal_everything(const Harness& harness, int sig) {
  const pid_t self = ::getpid();
  bool any = false;
  each_process([&](const ProcStat& p) {
    if (!live(p) || p.pid == self) return;
    if (p.pgrp == harness.pid) {
      any = true;
      (void)::kill(static_cast<pid_t>(p.pid), sig);
    } else if (p.parent == self) {
      any = true;
      (void)::kill(static_cast<pid_t>(p.pid), sig);
      // Ours and unreaped: its id can only name its own group.
      if (p.pgrp == p.pid) (void)::kill(-static_cast<pid_t>(p.pid), sig);
    }
  });
  return any;
}

// Ends the harness's group and everything adopted, again and again, since
// what an ended process started comes to this one; the harness is reaped
// last.
void end_everything(Harness& harness, bool at_once) {
  if (!harness.ended) (void)::kill(-harness.pid, at_once ? SIGKILL : SIGTERM);
  int waited = 0;
  const int limit = (at_once ? 0 : kGraceMs) + kKillWaitMs;
  for (;;) {
    int sig = at_once || waited >= kGraceMs ? SIGKILL : SIGTERM;
    reap_adopted(harness);
    // A process that received TERM gets it again only as KILL.
    bool any = (sig == SIGKILL || waited == 0) ? signal_everything(harness, sig) : signal_everything(harness, 0);
    if (!any || waited >= limit) break;
    sleep_ms(kLookMs);
    waited += kLookMs;
  }
  int status = 0;
  while (::waitpid(harness.pid, &status, 0) < 0 && errno == EINTR) {
  }
  harness.status = status;
  reap_adopted(harness);
}

int run_guard(char** command) {
  if (::fcntl(kLifeline, F_SETFD, FD_CLOEXEC) != 0) return 2;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  // Signals meant for the application (a terminal's Ctrl+C, should one reach
  // this group too) are the application's to act on; a child's end is read
  // from a descriptor.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  int child_fd = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_fd < 0) return 1;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  const pid_t guard = ::getpid();
  Harness harness;
  harness.pid = ::fork();
  if (harness.pid < 0) {
    char line[64];
    std::snprintf(line, sizeof line, "error %d\n", errno);
    write_line(line);
    return 1;
  }
  if (harness.pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != guard) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(command[0], command);
    fail(errno);
  }
  (void)::setpgid(harness.pid, harness.pid);  // either side may come first
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(harness.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    char line[64];
    std::snprintf(line, sizeof line, "error %d\n", child_errno);
    write_line(line);
    return 1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "started %d\n", static_cast<int>(harness.pid));
  write_line(line);

  // The harness's output goes to the application; the guard keeps none of it.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }

  bool at_once = false;
  for (;;) {
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {child_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(child_fd, &info, sizeof info) > 0) {
      }
      reap_adopted(harness);
      look_at_harness(harness);
      if (harness.ended) break;
    }
    if (fds[0].revents) {
      char buffer[64];
      ssize_t got = ::read(kLifeline, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && std::memchr(buffer, 'k', static_cast<size_t>(got))) at_once = true;
      // A stop, its end, or a fault: the application is done with the harness.
      if (got <= 0 || at_once) break;
    }
  }
  end_everything(harness, at_once);
  std::snprintf(line, sizeof line, "exit %d\n", harness.status);
  write_line(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) return run_guard(argv + 2);
  // Only ever the group it was asked to guard, never one it happens to be in.
  if (argc != 2) return 2;
  return group_guard(argv[1]);
}
