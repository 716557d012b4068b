/*
 * Runs asynchronous page commands. spawn_command_task queues one task on the runtime; the task
 * reads the arguments, then for CommandKind::Runtime runs the body right there, and otherwise
 * wraps the body into a Job that await_command_job hands to the blocking pool. Either way
 * answer_call settles the resolver, turning an error text into a JSON string.
 */
#include "commands/job.h"

#include <exception>
#include <string>

#include <fmt/format.h>

namespace commands {

void answer_call(platform::Resolver& resolver, support::Result<support::Json> reply) {
  if (reply)
    resolver.resolve(std::move(*reply));
  else
    resolver.reject(support::Json(std::move(reply.error())));
}

// The prefix is copied into a std::string because the view may not outlive the job, and
// fmt::runtime is needed since it is not a compile-time format. A prefix "X: {}" with failure
// "task 7 panicked" gives "X: task 7 panicked"; a completed job's own error passes through
// unprefixed.
void await_command_job(AsyncRuntime& runtime, std::string_view prefix, Job job,
                       std::function<void(support::Result<support::Json>)> then) {
  runtime.spawn_blocking(std::move(job), [prefix = std::string(prefix), then = std::move(then)](JobOutcome outcome) {
    if (outcome.completed)
      then(std::move(outcome.result));
    else
      then(support::fail(fmt::format(fmt::runtime(prefix), outcome.failure)));
  });
}

namespace {

// The asynchronous command's task body, on a runtime worker.
void run_command_task(AsyncRuntime& runtime, platform::Invocation& call, const std::shared_ptr<const CommandSpec>& command,
                      uint64_t task_id) {
  // The completion callback captures this copy of the resolver handle, so it stays alive after
  // this task returns while the job is still running.
  auto resolver = call.resolver;
  auto args = read_command_args(command->name, command->args, call.args);
  if (!args) {
    resolver->reject(support::Json(args.error()));
    return;
  }
  platform::App& app = *call.app;

  if (command->kind == CommandKind::Runtime) {
    // No job and no prefix; a fault still answers rather than leave the page waiting.
    support::Result<support::Json> reply;
    try {
      reply = command->body(app, *args);
    } catch (const std::exception& e) {
      std::string message = e.what();
      reply = support::fail(panic_detail(task_id, &message));
    } catch (...) {
      reply = support::fail(panic_detail(task_id, nullptr));
    }
    answer_call(*resolver, std::move(reply));
    return;
  }

  // The body is copied into the job, so a later set_body does not change a job already queued; app
  // is captured by reference and must outlive the job.
  Job job = [&app, body = command->body, values = std::move(*args)]() { return body(app, values); };
  await_command_job(runtime, command->job_prefix, std::move(job),
                    [resolver](support::Result<support::Json> reply) { answer_call(*resolver, std::move(reply)); });
}

}  // namespace

void spawn_command_task(platform::Invocation call, std::shared_ptr<const CommandSpec> command, AsyncRuntime& runtime) {
  // The id is taken before spawning; only the Runtime branch uses it, to name the task in its
  // panic text.
  uint64_t task_id = runtime.next_id();
  runtime.spawn([&runtime, call = std::move(call), command = std::move(command), task_id]() mutable {
    run_command_task(runtime, call, command, task_id);
  });
}

}  // namespace commands
