// The real binary's loopback servers (gateway bridge, knowledge MCP server,
// knowledge relay) attacked as another local program or a web page would:
// after each attack the program still answers and its thread count comes back.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app_run.h"
#include "e2e_support.h"
#include "loopback_servers.h"
#include "support/loopback_server.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::connect_loopback;

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";

using Server = e2e::LoopbackServer;
using e2e::open_descriptors;
using e2e::status_after;
using e2e::thread_count;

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

class LoopbackAttackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    // Room for the floods on both sides; the app inherits it.
    e2e::raise_descriptor_limit(8192);
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    auto app = e2e::DirectApp::start(*display_, e2e::app_binary(), e2e::app_env(home_.path(), record_path_, stats_),
                                     home_ / "app.log");
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    ASSERT_TRUE(e2e::poll_until([&] { return e2e::HarnessRecord::read(record_path_).page_loaded(); }, 30s))
        << app_->log_text();
    // The pages have run their first background commands (the capability
    // manager reports once its lists are in), so the command runtime's
    // threads are there before the baseline.
    ASSERT_TRUE(e2e::poll_until(
        [&] { return app_->log_text().find("[admin] capability manager ready") != std::string::npos; }, 30s))
        << app_->log_text();
    auto servers = e2e::find_loopback_servers(app_->pid(), home_ / "zel");
    ASSERT_TRUE(servers) << servers.error();
    servers_ = std::move(*servers);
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
  std::filesystem::path record_path_ = home_ / "harness-record";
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

// Silent peers by the hundred on the bridge and the MCP server, idle or
// with half a head sent: each server still answers a keyed request while
// they are held, with no thread for any of them, and all comes back once
// they leave.
TEST_F(LoopbackAttackE2E, SilentPeersHoldNoServingThread) {
  if (servers_.empty()) return;  // skipped
  std::string key;
  for (const auto& line : e2e::HarnessRecord::read(record_path_).env)
    if (line.starts_with("TAVO_GATEWAY_LOCAL_API_KEY=")) key = line.substr(line.find('=') + 1);
  ASSERT_FALSE(key.empty());
  auto keyed = [&](const Server& s) {
    if (s.name == "bridge")
      return fmt::format("GET /gateway/00000000000000000000000000000000/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Authorization: Bearer {}\r\n\r\n", key);
    return post(s, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  };
  // A keyed request on the bridge reaches its routes (this path has no
  // token: 404); the MCP server answers the ping.
  auto answered = [](const Server& s) {
    return s.name == "bridge" ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
  };
  std::vector<Server> flooded;
  for (const auto& s : servers_)
    if (s.name != "relay") flooded.push_back(s);

  // As many as each server holds without making room for newer ones.
  const size_t share = support::loopback_connection_share();
  const size_t each = std::min<size_t>(300, share > 32 ? (share - 32) / 2 : 0);
  const int descriptors_before = open_descriptors(app_->pid());
  std::vector<int> flood;
  for (const auto& s : flooded) {
    for (size_t i = 0; i < each; ++i) {
      if (int fd = connect_loopback(s.port); fd >= 0) flood.push_back(fd);
      if (int fd = connect_loopback(s.port); fd >= 0) {
        ::send(fd, "POST /x HTTP/1.1\r\n", 18, MSG_NOSIGNAL);
        flood.push_back(fd);
      }
    }
  }
  ASSERT_EQ(flood.size(), 4 * each);
  // The program holds every one of them.
  EXPECT_TRUE(e2e::poll_until(
      [&] { return open_descriptors(app_->pid()) >= descriptors_before + static_cast<int>(flood.size()) - 16; }, 10s))
      << open_descriptors(app_->pid()) << " descriptors, " << descriptors_before << " before";
  for (const auto& s : flooded) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_after(s.port, keyed(s), 5s), answered(s));
  }
  EXPECT_LE(thread_count(app_->pid()), threads_ + 4) << "threads before the flood: " << threads_;
  for (int fd : flood) ::close(fd);
  expect_recovered();
  EXPECT_TRUE(e2e::poll_until([&] { return open_descriptors(app_->pid()) <= descriptors_before + 8; }, 10s))
      << open_descriptors(app_->pid()) << " descriptors, " << descriptors_before << " before";
}

}  // namespace
