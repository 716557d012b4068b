#pragma once
// The entry into the GTK web-view layer. Free of GTK so the shell can call it.
#include "platform/api/builder.h"

namespace platform {

// Remembers the command line: "--automation" switches on the WebDriver mode,
// and restart() starts the program again with the same arguments.
void set_command_line(int argc, char** argv);

// Opens the display, builds the application from the builder and context and
// runs the event loop until the process ends. Without a display it writes one
// line to standard error and exits with status 1.
[[noreturn]] void run(AppBuilder builder, AppContext context);

// Ends the process on a failure nothing can recover from: one line to
// standard error, status 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace platform
