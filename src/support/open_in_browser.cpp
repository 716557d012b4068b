#include "support/open_in_browser.h"

#include <sys/wait.h>

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/process.h"
#include "support/threads.h"

namespace support {

namespace {

// "xdg-open exit status: 3" for an opener that found no browser; nothing when it did.
std::optional<std::string> failure_text(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  return fmt::format("xdg-open {}", exit_status_text(wait_status));
}

}  // namespace

Status open_in_browser(const std::string& url, std::chrono::milliseconds settle,
                       std::function<void(std::string)> late_failure) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  spec.stdin_null = true;
  auto child = spawn_process(spec);
  if (!child) return fail(os_error_text(child.error()));
  const auto until = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < until) {
    if (try_reap(*child)) {
      if (auto failed = failure_text(*child->wait_status)) return fail(std::move(*failed));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool watched = try_start_detached([c = *child, late_failure]() mutable {
    if (!wait_child(c) || !late_failure) return;
    if (auto failed = failure_text(*c.wait_status)) late_failure(std::move(*failed));
  });
  // No thread to reap it: the opener's end is not known, so it cannot be
  // counted as a browser that opened.
  if (!watched && late_failure) return fail(os_error_text(EAGAIN));
  return {};
}

}  // namespace support
