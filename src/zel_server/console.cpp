/*
 * Writes whole lines to standard output and standard error. Output goes through the stdio buffer
 * and is flushed after every line. Error lines bypass stdio with raw writes under a mutex, which
 * resume after short writes and EINTR and stop silently on any other error.
 */
#include "zel_server/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace zel_server {
namespace {
std::mutex stderr_mutex;
}  // namespace

void print_stdout_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One stdio call keeps the line whole in the shared stdout buffer.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(stderr_mutex);
  // Flushing stdio's stderr first keeps earlier buffered error output ahead of this line.
  std::fflush(stderr);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zel_server
