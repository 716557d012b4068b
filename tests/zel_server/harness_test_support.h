#pragma once
// Helpers shared by the harness runtime tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/env_var_guard.h"
#include "support/json.h"

namespace zel_test {

inline const char* fake_harness_path() { return FAKE_HARNESS_PATH; }

using ScopedEnv = testing_support::EnvVarGuard;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Values of "<key>\t<value>" lines of a fake harness record, in order.
inline std::vector<std::string> record_values(const std::string& path, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "\t", 0) == 0) out.push_back(line.substr(key.size() + 1));
  return out;
}

// True while the process exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The text that a "window.__zelStartupError = <literal>" script sets, after
// the heading it may set first.
inline std::optional<std::string> startup_error_of(std::string script) {
  const std::string heading = "window.__zelStartupErrorTitle = ";
  if (script.rfind(heading, 0) == 0) script = script.substr(script.find("; ") + 2);
  const std::string prefix = "window.__zelStartupError = ";
  if (script.rfind(prefix, 0) != 0) return std::nullopt;
  return support::Json::parse(script.substr(prefix.size())).get<std::string>();
}

// The heading such a script sets for the start page; none for the page's own.
inline std::optional<std::string> startup_heading_of(const std::string& script) {
  const std::string prefix = "window.__zelStartupErrorTitle = ";
  if (script.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = script.substr(prefix.size());
  return support::Json::parse(rest.substr(0, rest.find("; window.__zelStartupError = "))).get<std::string>();
}

}  // namespace zel_test
