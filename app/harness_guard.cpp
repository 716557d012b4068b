// tavo-rizo-guard: ends the harness's process group once the application let
// go of it or is gone, however the application ended (kill -9, a crash).
//
// The application starts it inside that group, named as its one argument,
// with a pipe on standard input
// whose other end only the application holds (close-on-exec, so the harness
// never has it). End of input: the group gets SIGTERM, and SIGKILL after a
// short grace. Being a member of the group, the guard keeps the group's id
// from being given to anyone else while it waits; when the application ends
// the group itself, the guard goes with it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int kGraceMs = 2000;
constexpr int kLookMs = 50;

// Whether a live process other than this one is in the group.
bool others_in_group(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool found = false;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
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
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void sleep_ms(int ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only ever the group it was asked to guard, never one it happens to be in.
  if (argc != 2) return 2;
  char* end = nullptr;
  const pid_t group = static_cast<pid_t>(std::strtol(argv[1], &end, 10));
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
