#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "platform/api/invoke_key.h"
#include "platform/run.h"
#include "shell/dispatch.h"
#include "shell/menu.h"
#include "shell/register_commands.h"
#include "shell/setup.h"
#include "shell/shutdown.h"
#include "support/descriptor_limit.h"
#include "support/result.h"

namespace shell {

namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<platform::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = config::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", e.what());
  } catch (...) {
    std::fputs("the generated context failed during its creation\n", stderr);
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack, whatever the
// process default is.
platform::AppContext build_context_with_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  ContextJob job;
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    pthread_setname_np(thread, "generated-ctx");
    pthread_join(thread, nullptr);
  } else {
    // No thread to be had: this one's stack has to do.
    build_context_thread(&job);
  }
  if (!job.context) std::exit(101);
  return std::move(*job.context);
}

}  // namespace

void run_application(int argc, char** argv) {
  // Before any thread starts: the loopback servers' shares follow it.
  support::raise_descriptor_limit();
  // First of all: a termination signal during start-up is kept for the watcher
  // that setup starts, instead of ending the process with the default action.
  install_shutdown_signal_handlers();
  platform::set_command_line(argc, argv);

  register_builtin_commands();

  platform::AppBuilder builder;
  builder.invoke_key = platform::make_invoke_key();
  // The update commands bring their own wiring.
  builder.updater_hook = [](platform::App&) {};
  builder.dispatcher = dispatch_command;
  builder.menu_builder = build_app_menu;
  builder.menu_handler = handle_menu_event;
  builder.window_handler = handle_window_event;
  builder.setup = [](platform::App& app) { setup_application(app); };
  builder.run_handler = handle_run_event;

  platform::AppContext context = build_context_with_big_stack();
  platform::run(std::move(builder), std::move(context));
}

}  // namespace shell
