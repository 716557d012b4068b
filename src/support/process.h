#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::filesystem::path> cwd;
  bool new_process_group = false;
  // Joins this existing process group of the same session instead; 0: none.
  pid_t join_process_group = 0;
  // The child gets SIGKILL when this process ends, even by a crash
  // (PR_SET_PDEATHSIG). Such children are started from one thread that lives
  // as long as the process: the kernel ties the signal to the starting thread.
  bool die_with_parent = false;
  // RLIMIT_DATA of the child (soft and hard), set before it runs; a lower
  // limit of this process stays. 0: inherited. Only with die_with_parent.
  uint64_t data_limit_bytes = 0;
  bool stdin_null = false;
  // Becomes the child's standard input; -1: none given.
  int stdin_fd = -1;
  // When set, the child's standard input and output are this descriptor (a
  // socket the caller made close-on-exec; the caller closes its copy after
  // the start). Writes to a socket can refuse SIGPIPE, writes to a pipe cannot.
  int stdio_socket = -1;
  // Becomes the child's descriptor 3 (a lifeline the child keeps); a
  // close-on-exec descriptor above 2, which the caller closes after the start.
  int fd3 = -1;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// A started child. Pipe ends held here are close-on-exec, so they never leak
// into another child.
struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<int> wait_status;  // raw wait status once reaped

  void close_pipes();
};

// Starts the program, with the descriptor limit this process inherited
// (descriptor_limit.h). The error is the errno of the failed start (ENOENT
// when the program was not found).
[[nodiscard]] std::expected<Child, int> spawn_process(const ProcessSpec& spec);

// Non-blocking reap: true once the child has exited (status stored).
bool try_reap(Child& child);
// Blocking reap, retried on EINTR. Returns false on a wait error.
bool wait_child(Child& child);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

struct CapturedRun {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end with both output streams captured.
[[nodiscard]] std::expected<CapturedRun, int> run_and_capture(const std::string& program,
                                                              const std::vector<std::string>& args);
// The same for a full spec (environment, null stdin...); both pipes are added.
[[nodiscard]] std::expected<CapturedRun, int> run_and_capture(ProcessSpec spec);

// Reads everything from fd until end of stream (retrying EINTR), then closes it.
std::string read_all_and_close(int fd);

}  // namespace support
