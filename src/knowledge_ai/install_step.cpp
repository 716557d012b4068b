/*
 * Runs one installation command with standard input closed and turns a launch failure or non-zero
 * exit into an error prefixed with the step's label.
 */
#include "knowledge_ai/install_step.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge_ai {

namespace {
constexpr size_t kMaxDetailChars = 900;
}

support::Status run_install_step(support::ProcessSpec command, std::string_view label) {
  command.stdin_null = true;
  auto run = support::run_and_capture(std::move(command));
  // A failure to start the process reports the OS error text instead of an exit status.
  if (!run) return support::fail(fmt::format("{}失败: {}", label, support::os_error_text(run.error())));
  if (WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0) return {};
  std::string detail(support::trim_unicode(support::utf8_lossy(run->err)));
  if (detail.empty()) detail = support::trim_unicode(support::utf8_lossy(run->out));
  // When both outputs are blank, for example after a signal, the exit-status text becomes the
  // detail.
  if (detail.empty()) detail = support::exit_status_text(run->wait_status);
  return support::fail(fmt::format("{}失败: {}", label, support::first_scalars(detail, kMaxDetailChars)));
}

}  // namespace knowledge_ai
