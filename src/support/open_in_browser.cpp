#include "support/open_in_browser.h"

#include <sys/wait.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/process.h"
#include "support/threads.h"

namespace support {

Status open_in_browser(const std::string& url, std::chrono::milliseconds settle) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  spec.stdin_null = true;
  auto child = spawn_process(spec);
  if (!child) return fail(os_error_text(child.error()));
  const auto until = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < until) {
    if (try_reap(*child)) {
      int status = *child->wait_status;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail(fmt::format("xdg-open {}", exit_status_text(status)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)try_start_detached([c = *child]() mutable { wait_child(c); });
  return {};
}

}  // namespace support
