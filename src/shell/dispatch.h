#pragma once
#include "platform/api/invocation.h"

namespace shell {

// The handler of every page command; false when no command matched.
bool dispatch_command(platform::Invocation call);

}  // namespace shell
