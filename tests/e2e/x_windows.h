#pragma once
// The private display as a user sees it: its mapped windows (GTK menus and
// dialogs are X windows of their own) and keys and clicks through xdotool.
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace e2e {

struct XWindow {
  long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string name;
};

inline bool have_xdotool() {
  auto r = support::run_and_capture("sh", {"-c", "command -v xdotool"});
  return r && WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 0;
}

// Runs a shell script against the display; its standard output, none when it could not run.
inline std::optional<std::string> on_display(int display, const std::string& script) {
  auto r = support::run_and_capture("sh", {"-c", "DISPLAY=:" + std::to_string(display) + "; export DISPLAY; " + script});
  if (!r) return std::nullopt;
  return r->out;
}

// Every mapped window.
inline std::vector<XWindow> visible_windows(int display) {
  std::string out = on_display(display,
                               "for w in $(xdotool search --onlyvisible --name ''); do "
                               "eval $(xdotool getwindowgeometry --shell $w); "
                               "echo \"$w $X $Y $WIDTH $HEIGHT $(xdotool getwindowname $w)\"; done")
                        .value_or("");
  std::vector<XWindow> windows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    XWindow w;
    if (!(in >> w.id >> w.x >> w.y >> w.width >> w.height)) continue;
    std::getline(in >> std::ws, w.name);
    windows.push_back(w);
  }
  return windows;
}

// The X windows that came up since `before` was taken (menus and dialogs
// are windows of their own).
inline std::vector<XWindow> windows_since(int display, const std::vector<long>& before) {
  std::vector<e2e::XWindow> found;
  for (const auto& w : visible_windows(display))
    if (std::find(before.begin(), before.end(), w.id) == before.end() && w.width > 1) found.push_back(w);
  return found;
}

inline std::vector<long> window_ids(int display) {
  std::vector<long> ids;
  for (const auto& w : visible_windows(display)) ids.push_back(w.id);
  return ids;
}

}  // namespace e2e
