// The real binary's loopback servers (gateway bridge, knowledge MCP server,
// knowledge relay) attacked as another local program or a web page would:
// after each attack the program still answers and its thread count comes back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app_run.h"
#include "e2e_support.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::connect_loopback;

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";

struct Server {
  std::string name;
  uint16_t port = 0;
  std::string path;  // "/mcp/{token}"; the bridge: any
};

// Sends the bytes and reads whatever comes back until the server closes or
// `wait` passes; the status line, or "" for none.
std::string status_after(uint16_t port, const std::string& bytes, std::chrono::seconds wait = 10s) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

std::string post(const Server& s, const std::string& body, const std::string& extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     s.path, s.port, extra, body.size(), body);
}

// What each server answers a well-formed request without credentials beyond
// its path: the MCP server initializes, the relay refuses the signed-out
// user, the bridge refuses the missing key. Each is a live answer.
std::string working_status(const Server& s) {
  if (s.name == "bridge") return "HTTP/1.1 401 Unauthorized";
  if (s.name == "relay") return "HTTP/1.1 401 Unauthorized";
  return "HTTP/1.1 200 OK";
}

// The threads the program's own code started: they keep the program's name,
// while WebKit, GLib and the software renderer name theirs and start and end
// them on their own schedule.
int thread_count(pid_t pid) {
  std::string own = e2e::read_text("/proc/" + std::to_string(pid) + "/comm");
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    if (e2e::read_text(task.path() / "comm") == own) ++count;
  return count;
}

int open_descriptors(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count - 2;
}

// The loopback ports the process listens on, found as any local program
// finds them: its socket inodes matched against the kernel's TCP table.
std::set<uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<uint16_t> ports;
  std::istringstream table(e2e::read_text("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode))
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

class LoopbackAttackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    auto record_path = home_ / "harness-record";
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    auto app = e2e::DirectApp::start(*display_, e2e::app_binary(), e2e::app_env(home_.path(), record_path, stats_),
                                     home_ / "app.log");
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    ASSERT_TRUE(e2e::poll_until([&] { return e2e::HarnessRecord::read(record_path).page_loaded(); }, 30s))
        << app_->log_text();

    std::string patch = e2e::read_text(home_ / "zel" / "profiles" / "web" / "dovevi.patch.yml");
    for (auto [name, server] : {std::pair{"knowledge", "tavo-local-knowledge"}, std::pair{"relay", "kestrum-vyra"}}) {
      std::smatch url;
      std::string record = patch.substr(patch.find(std::string("serverName: ") + server));
      ASSERT_TRUE(std::regex_search(record, url, std::regex(R"(url: http://127\.0\.0\.1:([0-9]+)(/mcp/[0-9a-f]{32})\n)")))
          << patch;
      servers_.push_back({name, static_cast<uint16_t>(std::stoi(url[1])), url[2]});
    }
    for (uint16_t port : listening_ports(app_->pid())) {
      if (port == servers_[0].port || port == servers_[1].port) continue;
      std::string probe = status_after(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
      if (probe == "HTTP/1.1 401 Unauthorized") servers_.push_back({"bridge", port, "/gateway/v1/chat/completions"});
    }
    ASSERT_EQ(servers_.size(), 3u) << "the bridge's port was not found";
    // Every server has served once, so its threads exist before the baseline.
    expect_all_answer();
    // Start-up may still be starting threads (a server answers while the rest
    // of its pool starts): the baseline is the count once it holds for a second.
    threads_ = thread_count(app_->pid());
    for (int steady = 0, round = 0; steady < 10 && round < 150; ++round) {
      std::this_thread::sleep_for(100ms);
      int now = thread_count(app_->pid());
      steady = now == threads_ ? steady + 1 : 0;
      threads_ = now;
    }
  }

  void expect_all_answer() {
    for (const auto& s : servers_) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(status_after(s.port, post(s, kInitialize)), working_status(s));
    }
  }

  // Every server answers, and the thread count is back to where it was
  // (give or take the few the rest of the program may start meanwhile;
  // hundreds of connections leave far more when they leak).
  void expect_recovered() {
    expect_all_answer();
    int now = 0;
    e2e::poll_until([&] { return (now = thread_count(app_->pid())) <= threads_ + 4; }, 15s);
    EXPECT_LE(now, threads_ + 4) << "threads before the attack: " << threads_;
  }

  testing_support::TempDir home_;
  e2e::RefusingPort stats_;
  std::unique_ptr<e2e::VirtualDisplay> display_;
  std::unique_ptr<e2e::DirectApp> app_;
  std::vector<Server> servers_;
  int threads_ = 0;
};

TEST_F(LoopbackAttackE2E, ServersHoldAgainstHostilePeers) {
  if (servers_.empty()) return;  // skipped

  // A request without its credential is refused on its head: an announced
  // body of 8 MiB that never comes is not waited for.
  for (const auto& s : servers_) {
    SCOPED_TRACE(s.name);
    std::string target = s.name == "bridge" ? s.path : "/mcp/00000000000000000000000000000000";
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nContent-Type: application/json\r\n"
        "Content-Length: 8388608\r\n\r\n{}",
        target, std::string(65536, ' '));
    std::string status = status_after(s.port, head, 5s);
    EXPECT_TRUE(status == "HTTP/1.1 401 Unauthorized" || status == "HTTP/1.1 404 Not Found") << status;
  }
  expect_recovered();

  // A web page reaching a server through a name that re-resolved to
  // 127.0.0.1, or sending its Origin, is refused.
  for (const auto& s : servers_) {
    for (const char* extra : {"Origin: https://evil.example\r\n", "Origin: null\r\n"}) {
      SCOPED_TRACE(s.name + " " + extra);
      EXPECT_EQ(status_after(s.port, post(s, kInitialize, extra)), "HTTP/1.1 403 Forbidden");
    }
    std::string foreign = post(s, kInitialize);
    foreign.replace(foreign.find("Host: 127.0.0.1"), 15, "Host: rebound.example");
    EXPECT_EQ(status_after(s.port, foreign), "HTTP/1.1 403 Forbidden") << s.name;
  }
  expect_recovered();

  // Senders of a byte now and then hold their own connections only: the
  // others are served meanwhile, and the threads come back once they go.
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (const auto& s : servers_) {
      for (int i = 0; i < 4; ++i) {
        slow.emplace_back([&stop, port = s.port] {
          int fd = connect_loopback(port);
          const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
          for (size_t i = 0; !stop.load() && i < 60; ++i) {
            char byte = i < head.size() ? head[i] : 'a';
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(50ms);
          }
          ::close(fd);
        });
      }
    }
    std::this_thread::sleep_for(300ms);
    expect_all_answer();
    stop = true;
    for (auto& t : slow) t.join();
  }
  expect_recovered();

  // Idle connections under a low descriptor limit: more than the limit
  // leaves room for if each took a descriptor, as many as the listen queues
  // hold. The servers take a bounded number, so the shortage never comes
  // (a whole program out of descriptors fails in its toolkit first).
  rlimit old{};
  ASSERT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_LT(open_descriptors(app_->pid()), 64);
  ASSERT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> idle;
  for (const auto& s : servers_)
    for (int i = 0; i < 150; ++i)
      if (int fd = connect_loopback(s.port); fd >= 0) idle.push_back(fd);
  EXPECT_EQ(idle.size(), 450u);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(open_descriptors(app_->pid()), 256);
  for (int fd : idle) ::close(fd);
  expect_recovered();
  ASSERT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  std::string log = app_->log_text();
  EXPECT_EQ(log.find(" stopped: "), std::string::npos) << log;
}

}  // namespace
