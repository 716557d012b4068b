#pragma once

namespace shell {

// Installs the bodies and record readers of the shell's, the harness
// capabilities' and the update commands into the command table.
void register_builtin_commands();

}  // namespace shell
