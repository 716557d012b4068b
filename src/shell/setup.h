#pragma once
#include "platform/api/app.h"

namespace shell {

// The setup hook: runs once on the main thread when the windows exist.
void setup_application(platform::App& app);

}  // namespace shell
