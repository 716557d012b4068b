/*
 * Starts the guard helper for a process group and keeps the write end of a pipe as its lifeline.
 * start spawns the helper into the leader's group with the read end as its stdin, waits for that
 * first process to exit with status zero, and keeps the write end. guard_process_group finds the
 * program beside the executable and turns any failure into an empty guard plus a line on standard
 * error.
 */
#include "zel_server/group_guard.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/api/executable.h"
#include "support/console.h"
#include "support/process.h"

namespace zel_server {

support::Result<GroupGuard> GroupGuard::start(pid_t leader, const std::filesystem::path& program) {
  int ends[2];
  // Close-on-exec: no other child of ours ever holds the write end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return support::fail(support::os_error_text(errno));
  // UniqueFd closes both ends on every early return, so a failed start leaves no pipe open.
  support::UniqueFd read_end(ends[0]), write_end(ends[1]);
  support::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {std::to_string(leader)};
  spec.join_process_group = leader;
  spec.stdin_fd = read_end.get();
  auto started = support::spawn_process(spec);
  if (!started) return support::fail(support::os_error_text(started.error()));
  // The first process only detaches the guard and ends.
  if (!support::wait_child(*started)) return support::fail(support::os_error_text(errno));
  if (!WIFEXITED(*started->wait_status) || WEXITSTATUS(*started->wait_status) != 0)
    return support::fail(support::exit_status_text(*started->wait_status));
  return GroupGuard(std::move(write_end));
}

std::filesystem::path group_guard_program() { return platform::executable_path().parent_path() / "tavo-rizo-guard"; }

GroupGuard guard_process_group(pid_t leader) {
  auto guard = GroupGuard::start(leader, group_guard_program());
  if (guard) return std::move(*guard);
  support::write_stderr_line(fmt::format("[zel] no guard for the processes of group {}: {}", leader, guard.error()));
  return GroupGuard();
}

}  // namespace zel_server
