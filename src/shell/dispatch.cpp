#include "shell/dispatch.h"

namespace shell {

bool dispatch_command(platform::Invocation) { return false; }

}  // namespace shell
