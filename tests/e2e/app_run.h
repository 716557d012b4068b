#pragma once
// Helpers for tests that run the real binary with the fake harness: the app's
// environment, what the fake harness recorded, process liveness, and a run of
// the binary started directly (no WebDriver) on a private display.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "support/group_members.h"
#include "support/process.h"
#include "support/text_files.h"

namespace e2e {

using EnvList = std::vector<std::pair<std::string, std::string>>;

using testing_support::read_text;
using testing_support::write_text;

// Polls `pred` every 50 ms until it holds or the time is up; its last answer.
template <typename Pred>
bool poll_until(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The pid of our binary running with this data folder; -1 if none.
inline pid_t app_pid_for(const std::filesystem::path& data) {
  for (pid_t pid : testing_support::processes_running(std::filesystem::canonical(app_binary())))
    if (testing_support::environment_holds(pid, "XDG_DATA_HOME=" + data.string())) return pid;
  return -1;
}

// A process that exists and is not a zombie waiting for its reaper.
inline bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// The soft value of one of a process's limits, as /proc/{pid}/limits words
// it ("Max open files": a number, or "unlimited"); "" when unread.
inline std::string soft_limit_of(pid_t pid, std::string_view limit) {
  std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(limit)) continue;
    std::istringstream fields(line.substr(limit.size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

// What the fake harness wrote to its record file (rewritten at each start).
struct HarnessRecord {
  std::string text;
  pid_t pid = -1;
  int port = -1;
  std::vector<std::string> requests;
  std::vector<std::string> env;

  static HarnessRecord read(const std::filesystem::path& path) {
    HarnessRecord r;
    r.text = read_text(path);
    std::istringstream lines(r.text);
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string key = line.substr(0, tab), value = line.substr(tab + 1);
      if (key == "pid") r.pid = std::atoi(value.c_str());
      if (key == "listening") r.port = std::atoi(value.c_str());
      if (key == "request") r.requests.push_back(value);
      if (key == "env") r.env.push_back(value);
    }
    return r;
  }
  bool requested(const std::string& target) const {
    for (const auto& r : requests)
      if (r == target) return true;
    return false;
  }
  // The harness is listening and the main window loaded its page.
  bool page_loaded() const { return port > 0 && requested("/"); }
};

// A loopback port on which a connection is refused at once: bound, never
// listening. Stands for the statistics service.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The environment every test gives the app: its folders under `home`, the
// fake harness on any port, statistics sent to a refusing port.
inline EnvList app_env(const std::filesystem::path& home, const std::filesystem::path& record,
                       const RefusingPort& stats) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"ZEL_HOME", (home / "zel").string()},
          {"ZEL_BIN", FAKE_HARNESS_PATH},
          {"TAVO_ZEL_PREFERRED_PORT", "0"},
          {"TAVO_ZEL_READY_TIMEOUT_MS", "20000"},
          {"TAVO_TELEMETRY_ENDPOINT", stats.url("/api/v1/events")},
          {"FAKE_HARNESS_RECORD", record.string()},
          {"FAKE_HARNESS_LIFETIME", "90"}};
}

// The binary started by the test itself, in its own process group, with its
// output in a log file. The destructor kills the group if it still runs.
class DirectApp {
 public:
  static support::Result<std::unique_ptr<DirectApp>> start(const VirtualDisplay& display,
                                                           const std::filesystem::path& binary, EnvList env,
                                                           const std::filesystem::path& log) {
    std::unique_ptr<DirectApp> app(new DirectApp());
    app->log_ = log;
    support::ProcessSpec spec;
    // exec keeps the pid: the child is the app itself.
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" >\"$1\" 2>&1", binary.string(), log.string()};
    spec.env_set = std::move(env);
    spec.env_set.emplace_back("DISPLAY", display.name());
    spec.env_set.emplace_back("GDK_BACKEND", "x11");
    spec.env_set.emplace_back("WAYLAND_DISPLAY", "");
    spec.new_process_group = true;
    spec.stdin_null = true;
    auto child = support::spawn_process(spec);
    if (!child) return support::fail("cannot start the app: " + support::os_error_text(child.error()));
    app->child_ = *child;
    return app;
  }
  ~DirectApp() {
    if (!child_.wait_status) {
      ::kill(-child_.pid, SIGKILL);
      support::wait_child(child_);
    }
  }
  DirectApp(const DirectApp&) = delete;
  DirectApp& operator=(const DirectApp&) = delete;

  pid_t pid() const { return child_.pid; }
  // The raw wait status once the app ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    poll_until([&] { return support::try_reap(child_); }, timeout);
    return child_.wait_status;
  }
  std::string log_text() const { return read_text(log_); }

 private:
  DirectApp() = default;
  support::Child child_;
  std::filesystem::path log_;
};

}  // namespace e2e
