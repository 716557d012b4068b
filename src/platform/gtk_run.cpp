#include <glib-unix.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk_app.h"
#include "platform/gtk_log_writer.h"
#include "platform/run.h"

#include "platform/api/executable.h"
#include "platform/api/single_instance.h"

namespace platform {

namespace {

std::vector<std::string>& command_line() {
  static std::vector<std::string> args;
  return args;
}

gboolean start_app(gpointer app) {
  static_cast<GtkApp*>(app)->start();
  return G_SOURCE_REMOVE;
}

// A later start of the program asked this copy to show itself.
gboolean on_handover(gint listener, GIOCondition, gpointer data) {
  if (accept_handover(listener)) {
    auto* app = static_cast<GtkApp*>(data);
    (void)app->show_window("main");
    (void)app->unminimize_window("main");
    (void)app->focus_window("main");
  }
  return G_SOURCE_CONTINUE;
}

// One copy runs per user: a later start hands over to it and ends here with
// status 0, before it starts anything or writes a file. Without the lock
// nothing runs: two copies would write one store at once.
InstanceClaim* claim_or_hand_over(const AppContext& context) {
  auto data_dir = user_data_dir(context.identifier);
  if (!data_dir) {
    std::fputs("tavo-rizo: cannot find the data folder (neither XDG_DATA_HOME nor HOME is an absolute path); "
               "not starting\n",
               stderr);
    std::exit(1);
  }
  auto claimed = claim_single_instance(*data_dir);
  if (!claimed) {
    std::fprintf(stderr, "tavo-rizo: cannot take the one-copy lock (%s); not starting\n", claimed.error().c_str());
    std::exit(1);
  }
  if (auto* elsewhere = std::get_if<RunsElsewhere>(&*claimed)) {
    if (!elsewhere->handed_over)
      std::fputs("tavo-rizo: another copy is running but did not answer; it keeps running\n", stderr);
    std::fflush(nullptr);
    std::exit(0);
  }
  // Held until the process ends.
  return new InstanceClaim(std::move(std::get<RunsHere>(*claimed).claim));
}

}  // namespace

void set_command_line(int argc, char** argv) {
  command_line().assign(argv, argv + argc);
  (void)executable_path();  // remember it before anything can move it
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void run(AppBuilder builder, AppContext context) {
  g_log_set_writer_func(quit_aware_log_writer, nullptr, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
      std::fprintf(stderr, "tavo-rizo: cannot open the display %s; run it in a desktop session or under xvfb-run -a\n",
                   display);
    else
      std::fputs(
          "tavo-rizo: cannot open a display (DISPLAY is not set); run it in a desktop session or under xvfb-run -a\n",
          stderr);
    std::exit(1);
  }
  InstanceClaim* claim = claim_or_hand_over(context);
  auto args = command_line();
  if (args.empty()) args.push_back("tavo-rizo");
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;

  // Lives until the process ends.
  auto* app = new GtkApp(std::move(builder), std::move(context), automation, args);
  app->init_web_context();
  app->build_menu();
  if (claim->listener() >= 0) g_unix_fd_add(claim->listener(), G_IO_IN, on_handover, app);
  g_idle_add_full(G_PRIORITY_DEFAULT, start_app, app, nullptr);
  gtk_main();
  // The loop only ends through App::exit, which ends the process itself.
  std::exit(0);
}

}  // namespace platform
