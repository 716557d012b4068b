#pragma once
// The running harness server and what it starts, which end with this process
// however it ends (kill -9 of its whole group too: the guard leads a group of
// its own). The guard program (beside ours) is the harness's parent: it
// starts it as the leader of a group of its own and adopts what the harness
// leaves behind, even in a session of its own; it ends all of it when this
// process stops the harness, lets go or is gone, and when the harness ends.
// If the guard itself is gone first, this process ends the harness's group.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/files.h"
#include "support/process.h"

namespace zel_server {

class HarnessProcess {
 public:
  HarnessProcess() = default;
  HarnessProcess(HarnessProcess&&) = default;
  HarnessProcess& operator=(HarnessProcess&&) = default;

  // Starts `harness` under `guard_program`. When that program cannot start or
  // does not answer, the harness is started alone, tied to this process (it
  // dies with it), with a line on standard error. The error is the errno of
  // the harness's own failed start (ENOENT when it was not found).
  [[nodiscard]] static std::expected<HarnessProcess, int> start(support::ProcessSpec harness,
                                                                const std::filesystem::path& guard_program);

  // The harness's process id, which is also its group's.
  pid_t pid() const { return harness_pid_; }
  // Its output pipes, close-on-exec, until taken (then -1).
  int take_stdout() { return std::exchange(process_.stdout_fd, -1); }
  int take_stderr() { return std::exchange(process_.stderr_fd, -1); }
  // One number per start, never given twice.
  uint64_t serial() const { return serial_; }
  bool guarded() const { return lifeline_.get() >= 0; }
  // A descriptor that hangs up once the guard is gone; -1 without a guard.
  int lifeline() const { return lifeline_.get(); }

  // Whether the harness has ended, its raw wait status then known; never
  // blocks. A guard that is gone without saying how the harness ended counts
  // as the harness's end: what is left of its group is killed.
  bool try_reap();
  std::optional<int> wait_status() const { return status_; }

  // Ends the harness and everything it started and reaps them: at once with
  // SIGKILL. Blocks until done (the guard gets a bounded time, then is killed).
  void stop();

 private:
  void finish_guard();

  support::Child process_;  // the guard; the harness itself when unguarded
  support::UniqueFd lifeline_;
  pid_t harness_pid_ = -1;
  uint64_t serial_ = 0;
  std::optional<int> status_;
};

// The guard's own word, one line: "started <pid>", "error <errno>" or
// "exit <wait status>"; none for anything else.
struct GuardReport {
  enum class Kind { Started, Error, Exit } kind;
  int value;
};
std::optional<GuardReport> parse_guard_report(std::string_view line);

}  // namespace zel_server
