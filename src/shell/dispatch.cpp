/*
 * Routes each page command by exact name through the command registry. A synchronous command has
 * its arguments read and its body run on this thread, and its answer goes back through the call's
 * resolver; any other kind is handed to a runtime task.
 */
#include "shell/dispatch.h"

#include <exception>

#include "commands/command_args.h"
#include "commands/command_registry.h"
#include "commands/job.h"

namespace shell {

bool dispatch_command(platform::Invocation call) {
  auto command = commands::command_registry().find(call.command);
  if (!command) return false;

  // A handle to the resolver is kept before the call is moved into the task, so a throw from
  // spawning can still reject the call.
  if (command->kind != commands::CommandKind::Sync) {
    auto resolver = call.resolver;
    try {
      commands::spawn_command_task(std::move(call), std::move(command));
    } catch (const std::exception& e) {
      // The runtime could not be created: fail the call rather than leave it waiting.
      resolver->reject(support::Json(std::string(e.what())));
    }
    return true;
  }

  auto args = commands::read_command_args(command->name, command->args, call.args);
  if (!args) {
    call.resolver->reject(support::Json(args.error()));
    return true;
  }
  commands::answer_call(*call.resolver, command->body(*call.app, *args));
  return true;
}

}  // namespace shell
