#pragma once

namespace platform {
class App;
}

namespace zel_server {

// Asks for a start, or a restart of the running harness; returns at once.
void request_harness_start(platform::App& app);
// Takes the recorded harness child out of ZelServerState, kills and reaps it.
void stop_harness_server(platform::App& app);

}  // namespace zel_server
