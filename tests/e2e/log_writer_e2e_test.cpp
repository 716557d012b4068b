// The program's log writer, in a child process of its own: a fatal error
// while the app quits is written like any other message, then held until the
// quit ends the process with status 0; outside a quit it still aborts.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/api/quitting.h"
#include "platform/gtk_log_writer.h"

namespace {

struct Outcome {
  int status = 0;
  std::string err;
};

// Runs a fatal error in a child with the writer installed; what it wrote
// to standard error and how it ended.
Outcome fatal_error_in_child(bool quitting) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // No core file for the abort case.
    ::signal(SIGABRT, SIG_DFL);
    g_log_set_writer_func(platform::quit_aware_log_writer, nullptr, nullptr);
    if (quitting) platform::mark_quit_begun();
    g_error("readPIDFromPeer: the peer %s", "ended");
    ::_exit(3);
  }
  ::close(pipe_fds[1]);
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

TEST(LogWriter, AFatalErrorDuringAQuitIsWrittenThenEndsWithStatusZero) {
  Outcome held = fatal_error_in_child(true);
  EXPECT_NE(held.err.find("readPIDFromPeer: the peer ended"), std::string::npos) << held.err;
  ASSERT_TRUE(WIFEXITED(held.status)) << held.status;
  EXPECT_EQ(WEXITSTATUS(held.status), 0);

  Outcome fatal = fatal_error_in_child(false);
  EXPECT_NE(fatal.err.find("readPIDFromPeer: the peer ended"), std::string::npos) << fatal.err;
  EXPECT_TRUE(WIFSIGNALED(fatal.status)) << fatal.status;
}

}  // namespace
