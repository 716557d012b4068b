#include "shell/shutdown.h"

namespace shell {

void handle_window_event(platform::App&, platform::WindowEvent&) {}
void handle_run_event(platform::App&, platform::RunEvent) {}

}  // namespace shell
