#include "platform/gtk_log_writer.h"

#include <unistd.h>

#include <cstdio>

#include "platform/api/private_folder.h"
#include "platform/api/quitting.h"

namespace platform {
namespace {

// Long enough for any quit to stop what the app started.
constexpr gulong kQuitWaitUs = 5 * G_USEC_PER_SEC;

}  // namespace

// WebKit ends the program with a fatal error when a process it is starting
// dies before it has said its pid: what a terminal's signal, which reaches
// the whole process group, does to a web process that is just starting. Once
// the app is quitting that is no fault: the thread waits for the quit, which
// ends the process with its own status, instead of aborting it.
GLogWriterOutput quit_aware_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if ((level & G_LOG_LEVEL_ERROR) != 0 && quitting()) {
    // Said first, as any other message: these writers never abort.
    if (g_log_writer_is_journald(fileno(stderr)))
      (void)g_log_writer_journald(level, fields, count, data);
    else
      (void)g_log_writer_standard_streams(level, fields, count, data);
    g_usleep(kQuitWaitUs);
    // The quit was held up (its road may be this very thread): end as it
    // would; the harness's guard and the children's parent-death signal end
    // what is left.
    remove_the_runs_folders();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace platform
