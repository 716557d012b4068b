#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk_app.h"
#include "platform/run.h"

#include "platform/api/executable.h"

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
  auto args = command_line();
  if (args.empty()) args.push_back("tavo-rizo");
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;

  // Lives until the process ends.
  auto* app = new GtkApp(std::move(builder), std::move(context), automation, args);
  app->init_web_context();
  app->build_menu();
  g_idle_add_full(G_PRIORITY_DEFAULT, start_app, app, nullptr);
  gtk_main();
  // The loop only ends through App::exit, which ends the process itself.
  std::exit(0);
}

}  // namespace platform
