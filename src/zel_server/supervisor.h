#pragma once
#include "zel_server/control.h"

namespace platform {
class App;
}

namespace zel_server {

// The body of the supervisor thread: start attempts for as long as start
// requests keep arriving. Started only by request_harness_start.
void run_harness_supervisor(platform::App& app);

// Supervisor threads that have not yet returned (they stop using the
// application handle only then). Lets tests wait for the end.
int supervisor_threads_alive();

}  // namespace zel_server
