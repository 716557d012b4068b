#include "shell/dispatch.h"

#include <exception>

#include "shell/command_args.h"
#include "shell/command_registry.h"
#include "shell/job.h"

namespace shell {

bool dispatch_command(platform::Invocation call) {
  auto command = command_registry().find(call.command);
  if (!command) return false;

  if (command->kind != CommandKind::Sync) {
    auto resolver = call.resolver;
    try {
      spawn_command_task(std::move(call), std::move(command));
    } catch (const std::exception& e) {
      // The runtime could not be created: fail the call rather than leave it waiting.
      resolver->reject(support::Json(std::string(e.what())));
    }
    return true;
  }

  auto args = read_command_args(command->name, command->args, call.args);
  if (!args) {
    call.resolver->reject(support::Json(args.error()));
    return true;
  }
  answer_call(*call.resolver, command->body(*call.app, *args));
  return true;
}

}  // namespace shell
