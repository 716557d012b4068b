#pragma once
#include "platform/api/invocation.h"

namespace shell {

// The handler of every page command; false when no command has exactly this
// name. A synchronous command runs and answers here; any other is handed to a
// task of the command runtime and this returns at once.
bool dispatch_command(platform::Invocation call);

}  // namespace shell
