#include "knowledge_parsing/engines/worker_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "knowledge_parsing/protocol/parser_protocol.h"

namespace knowledge_parsing {
namespace {

// An allocation that fails this close to the limit is taken as the limit's.
constexpr uint64_t kNearLimitBytes = 128ull << 20;

uint64_t limit_at_start = 0;

// Async-signal-safe: open, read, close and plain parsing only.
uint64_t read_vm_data() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  size_t used = 0;
  for (ssize_t n; used < sizeof buf - 1 && (n = ::read(fd, buf + used, sizeof buf - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[used] = '\0';
  const char* at = std::strstr(buf, "\nVmData:");
  if (!at) return 0;
  at += 8;
  while (*at == ' ' || *at == '\t') ++at;
  uint64_t kib = 0;
  for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + static_cast<uint64_t>(*at - '0');
  return kib * 1024;
}

[[noreturn]] void out_of_memory() { ::_exit(kParserOutOfMemoryExit); }

// Libraries that abort (or fault) on a null from malloc do so with its
// ENOMEM still set; a large request fails far below the limit.
void on_fatal_signal(int sig) {
  if (errno == ENOMEM) out_of_memory();
  uint64_t used = read_vm_data();
  if (limit_at_start > 0 && used + kNearLimitBytes >= limit_at_start) out_of_memory();
  // Anything else ends the worker as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

uint64_t data_limit_bytes() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

uint64_t data_in_use_bytes() { return read_vm_data(); }

unsigned copies_that_fit(uint64_t cost, unsigned wanted) {
  uint64_t limit = data_limit_bytes();
  if (limit == 0 || cost == 0) return wanted;
  uint64_t usable = limit - limit / 4, used = data_in_use_bytes();
  if (used >= usable) return 0;
  return static_cast<unsigned>(std::min<uint64_t>(wanted, (usable - used) / cost));
}

void end_at_memory_limit() {
  limit_at_start = data_limit_bytes();
  // Started without a limit (a sanitizer build): crashes stay as they are.
  if (limit_at_start == 0) return;
  std::set_new_handler(out_of_memory);
  // A fault from a null the allocator gave runs on a stack of its own.
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS}) ::sigaction(sig, &action, nullptr);
}

}  // namespace knowledge_parsing
