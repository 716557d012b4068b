/*
 * Helpers that build a child's command line and environment, and end a child together with the
 * process group it leads.
 */
#include "zel_server/process_ops.h"

#include <signal.h>

#include <algorithm>

namespace zel_server {

support::ProcessSpec& push_command_arg(support::ProcessSpec& command, std::string value) {
  command.args.push_back(std::move(value));
  return command;
}

support::ProcessSpec& push_command_arg(support::ProcessSpec& command, const std::filesystem::path& value) {
  return push_command_arg(command, value.string());
}

support::ProcessSpec& set_command_env(support::ProcessSpec& command, std::string name, std::string value) {
  // Dropping earlier entries first keeps one entry per name, with the new value last.
  std::erase_if(command.env_set, [&](const auto& entry) { return entry.first == name; });
  command.env_set.emplace_back(std::move(name), std::move(value));
  return command;
}

void kill_process_group(support::Child& child) {
  if (child.pid > 0) {
    (void)::kill(-child.pid, SIGKILL);
    // The leader is signalled directly only while it is unreaped, since a reaped pid may be
    // reused.
    if (!child.wait_status) (void)::kill(child.pid, SIGKILL);
    (void)support::wait_child(child);
  }
  child.close_pipes();
}

}  // namespace zel_server
