#include "support/console.h"

#include "support/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace support {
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
  std::fflush(stderr);
  (void)support::write_all(STDERR_FILENO, text);
}

}  // namespace support
