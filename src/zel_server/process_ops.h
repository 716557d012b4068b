#pragma once
#include <filesystem>
#include <string>

#include "support/process.h"

namespace zel_server {

// Appends one argument to the command.
support::ProcessSpec& push_command_arg(support::ProcessSpec& command, std::string value);
support::ProcessSpec& push_command_arg(support::ProcessSpec& command, const std::filesystem::path& value);

// Sets one environment variable of the child, replacing an earlier setting
// of the same name.
support::ProcessSpec& set_command_env(support::ProcessSpec& command, std::string name, std::string value);

// Ends a child started as the leader of its own process group, with the
// whole group, reaps it and closes the pipes still held. Errors are ignored.
void kill_process_group(support::Child& child);

}  // namespace zel_server
