#pragma once
// The wrappers around asynchronous page commands: the task that reads the
// arguments and answers, and the one blocking job it waits for.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/api/invocation.h"
#include "commands/async_runtime.h"
#include "commands/command_registry.h"
#include "support/json.h"
#include "support/result.h"

namespace commands {

// Answers a call: the reply value, or the error text as a JSON string.
void answer_call(platform::Resolver& resolver, support::Result<support::Json> reply);

// Hands the job to the blocking pool of `runtime`. `then` runs on a runtime
// worker with the job's own result (an error text unchanged), or, when the job
// ended abnormally, with `prefix` ("...: {}") filled with the runtime's detail.
void await_command_job(AsyncRuntime& runtime, std::string_view prefix, Job job,
                       std::function<void(support::Result<support::Json>)> then);

// Spawns the detached task of an asynchronous command and returns at once.
// The task reads the arguments, runs the body (through one job for CommandKind::Job,
// on the worker itself for CommandKind::Runtime) and answers the call once.
void spawn_command_task(platform::Invocation call, std::shared_ptr<const CommandSpec> command,
                        AsyncRuntime& runtime = command_runtime());

}  // namespace commands
