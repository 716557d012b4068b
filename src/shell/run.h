#pragma once

namespace shell {

// Builds the application and runs its event loop; never returns.
[[noreturn]] void run_application(int argc, char** argv);

}  // namespace shell
