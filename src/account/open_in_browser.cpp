/*
 * Hands an address to xdg-open without waiting for it, and reaps the child on a detached thread.
 */
#include "account/open_in_browser.h"

#include <system_error>
#include <thread>

#include "support/process.h"

namespace account {

support::Status open_in_browser(const std::string& url) {
  support::ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  spec.stdin_null = true;
  auto child = support::spawn_process(spec);
  if (!child) return support::fail(support::os_error_text(child.error()));
  try {
    // If the thread cannot start, the exception is swallowed and the call still reports success.
    std::thread([c = *child]() mutable { support::wait_child(c); }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace account
