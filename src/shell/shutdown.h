#pragma once
#include "platform/api/builder.h"

namespace shell {

void handle_window_event(platform::App& app, platform::WindowEvent& event);
void handle_run_event(platform::App& app, platform::RunEvent event);

}  // namespace shell
