#pragma once
// What a headless harness run started ends with this process, however it
// ends (the harness server has a guard of its own kind, harness_process.h). A
// guard process (the program beside ours) joins the run's process group and
// holds a pipe whose other end only this process holds; when the pipe ends,
// because this process let go of it or is gone, the guard ends the group
// (TERM, then KILL). Being a member, the guard keeps the group's id from
// going to anyone else; a stop that kills the group ends the guard with it.
#include <sys/types.h>

#include <filesystem>

#include "support/files.h"
#include "support/result.h"

namespace zel_server {

class GroupGuard {
 public:
  GroupGuard() = default;

  // Starts `program` as the guard of the group led by `leader`, which must
  // not have been reaped yet (so the group cannot be gone).
  [[nodiscard]] static support::Result<GroupGuard> start(pid_t leader, const std::filesystem::path& program);

  // The guard then ends what is left of the group.
  void release() { lifeline_.reset(); }

 private:
  explicit GroupGuard(support::UniqueFd lifeline) : lifeline_(std::move(lifeline)) {}
  support::UniqueFd lifeline_;
};

// "tavo-rizo-guard" beside the running program.
std::filesystem::path group_guard_program();

// A guard of that program for the group led by `leader` (not yet reaped), or
// none, with a line on standard error: the leader still dies with us, only
// what it started may not.
GroupGuard guard_process_group(pid_t leader);

}  // namespace zel_server
