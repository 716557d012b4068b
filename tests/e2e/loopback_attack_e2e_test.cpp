// The real binary's loopback servers (gateway bridge, knowledge MCP server,
// knowledge relay) attacked as another local program or a web page would:
// after each attack the program still answers and its thread count comes back.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app_run.h"
#include "e2e_support.h"
#include "loopback_servers.h"
#include "support/loopback_server.h"
#include "support/loopback_client.h"
#include "support/fake_account_service.h"
#include "support/fake_http_service.h"
#include "support/head_flooders.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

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
// user (or forwards for the signed-in one), the bridge refuses the missing
// key. Each is a live answer.
std::string working_status(const Server& s, bool signed_in = false) {
  if (s.name == "bridge") return "HTTP/1.1 401 Unauthorized";
  if (s.name == "relay") return signed_in ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized";
  return "HTTP/1.1 200 OK";
}

class LoopbackAttackE2E : public ::testing::Test {
 protected:
  // A fixture's own additions to the app's environment and home.
  virtual void prepare(e2e::EnvList&) {}
  virtual bool signed_in() const { return false; }
  // The soft descriptor limit the app is started under, when not this test's.
  virtual std::optional<rlim_t> inherited_limit() const { return std::nullopt; }

  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    // Room for the floods on both sides; the app inherits it.
    e2e::raise_descriptor_limit(8192);
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    auto env = e2e::app_env(home_.path(), record_path_, stats_);
    prepare(env);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (auto soft = inherited_limit()) {
      rlimit lower = own;
      lower.rlim_cur = std::min(*soft, own.rlim_cur);
      ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    auto app = e2e::DirectApp::start(*display_, e2e::app_binary(), env, home_ / "app.log");
    ::setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    ASSERT_TRUE(e2e::poll_until([&] { return e2e::HarnessRecord::read(record_path_).page_loaded(); }, 60s))
        << app_->log_text() << "harness requests: " << fmt::format("{}", fmt::join(e2e::HarnessRecord::read(record_path_).requests, ", "));
    // The pages have run their first background commands (the capability
    // manager reports once its lists are in), so the command runtime's
    // threads are there before the baseline. As long as the page's load may
    // take: its window loads beside the main one.
    ASSERT_TRUE(e2e::poll_until(
        [&] { return app_->log_text().find("[admin] capability manager ready") != std::string::npos; }, 60s))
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
      EXPECT_EQ(status_after(s.port, post(s, kInitialize)), working_status(s, signed_in()));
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

  // Lowers the app's soft descriptor limit (a desktop session's is 1024);
  // returns the limit it had, for restore_limit.
  rlimit lower_limit(rlim_t soft) {
    rlimit old{};
    EXPECT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    low.rlim_cur = soft;
    EXPECT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    return old;
  }
  void restore_limit(const rlimit& old) { EXPECT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, &old, nullptr), 0); }

  // `each` connections to every server that never send a byte; the caller closes them.
  std::vector<int> silent_connections(int each) {
    std::vector<int> held;
    for (const auto& s : servers_)
      for (int i = 0; i < each; ++i)
        if (int fd = connect_loopback(s.port); fd >= 0) held.push_back(fd);
    return held;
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
  ASSERT_LT(open_descriptors(app_->pid()), 64);
  const rlimit old = lower_limit(256);
  std::vector<int> idle = silent_connections(150);
  EXPECT_EQ(idle.size(), 450u);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(open_descriptors(app_->pid()), 256);
  for (int fd : idle) ::close(fd);
  expect_recovered();
  restore_limit(old);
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

// The bridge key as the harness receives it.
std::string bridge_key(const std::filesystem::path& record) {
  for (const auto& line : e2e::HarnessRecord::read(record).env)
    if (line.starts_with("TAVO_GATEWAY_LOCAL_API_KEY=")) return line.substr(line.find('=') + 1);
  return "";
}

const Server* server_named(const std::vector<Server>& servers, std::string_view name) {
  for (const auto& s : servers)
    if (s.name == name) return &s;
  return nullptr;
}

// The most resident memory the process reaches while it runs, sampled.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), e2e::resident_kib(pid_));
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~ResidentPeak() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Sends `head`, then up to `body` bytes, until the server stops taking them
// (or two seconds pass without progress); the bytes it took.
size_t push_request(uint16_t port, const std::string& head, size_t body) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const std::string piece(65536, 'x');
    while (sent < body) {
      ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), body - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return sent;
}

// The public key with a path that is not the bridge's: each connection is
// refused on its head, so 300 of them announcing and pushing 8 MiB each
// cost the app next to nothing.
TEST_F(LoopbackAttackE2E, PublicKeyOnAWrongPathReadsNoBody) {
  if (servers_.empty()) return;  // skipped
  const Server* bridge = server_named(servers_, "bridge");
  ASSERT_TRUE(bridge);
  const std::string key = bridge_key(record_path_);
  ASSERT_FALSE(key.empty());
  constexpr size_t kBody = 8 << 20;
  const std::string head = fmt::format(
      "POST /gateway/00000000000000000000000000000000/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      key, kBody);
  EXPECT_EQ(status_after(bridge->port, head), "HTTP/1.1 404 Not Found");

  const long before = e2e::resident_kib(app_->pid());
  ResidentPeak peak(app_->pid());
  std::vector<std::thread> senders;
  for (int t = 0; t < 30; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (void)push_request(bridge->port, head, kBody);
    });
  for (auto& t : senders) t.join();
  const long most = peak.stop();
  EXPECT_LT(most - before, 100 * 1024) << "resident before: " << before << " KiB, at most " << most << " KiB";
  expect_recovered();
}

// Keyed MCP uploads sent slowly, and keyed pings, beside floods of silent
// connections and of complete unkeyed requests whose senders never read
// nor close, all beyond each server's share under a desktop's usual
// descriptor limit: no keyed request is cut, each is answered.
TEST_F(LoopbackAttackE2E, KeyedRequestsOutlastSilentAndDrainingFloods) {
  if (servers_.empty()) return;  // skipped
  const Server* mcp = server_named(servers_, "knowledge");
  const Server* bridge = server_named(servers_, "bridge");
  ASSERT_TRUE(mcp && bridge);
  const std::string key = bridge_key(record_path_);
  const rlimit old = lower_limit(1024);

  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  // Each flooder holds at most 300 connections, closing its oldest beyond.
  auto flood = [&](uint16_t port, std::string bytes) {
    return std::thread([&stop, port, bytes] {
      std::deque<int> held;
      for (int round = 0; !stop.load() && round < 20000; ++round) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
          if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          held.push_back(fd);
        }
        if (held.size() > 300) {
          ::close(held.front());
          held.pop_front();
        }
        std::this_thread::sleep_for(2ms);
      }
      for (int fd : held) ::close(fd);
    });
  };
  const std::string unkeyed = "POST /mcp/00000000000000000000000000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 2\r\n\r\n{}";
  for (const Server* s : {mcp, bridge}) {
    floods.push_back(flood(s->port, ""));
    floods.push_back(flood(s->port, unkeyed));
  }
  std::this_thread::sleep_for(1s);  // the shares are full

  // Twenty uploads of 100 KB, each sent in ten pieces over three seconds.
  std::vector<std::string> uploads(20);
  std::vector<std::thread> uploaders;
  for (size_t u = 0; u < uploads.size(); ++u)
    uploaders.emplace_back([&, u] {
      std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", u) + std::string(100000, ' ');
      std::string request = post(*mcp, body);
      int fd = connect_loopback(mcp->port);
      if (fd < 0) return;
      const size_t piece = request.size() / 10 + 1;
      for (size_t at = 0; at < request.size(); at += piece) {
        if (::send(fd, request.data() + at, std::min(piece, request.size() - at), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(300ms);
      }
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string answer;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
      ::close(fd);
      uploads[u] = answer.substr(0, answer.find("\r\n"));
    });
  const std::string models = fmt::format(
      "GET /gateway/00000000000000000000000000000000/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer {}\r\n\r\n", key);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_after(mcp->port, post(*mcp, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 10s),
              "HTTP/1.1 200 OK");
    // The keyed head on a tokenless path: answered on its head.
    EXPECT_EQ(status_after(bridge->port, models, 10s), "HTTP/1.1 404 Not Found");
  }
  for (auto& t : uploaders) t.join();
  for (size_t u = 0; u < uploads.size(); ++u) EXPECT_EQ(uploads[u], "HTTP/1.1 200 OK") << "upload " << u;
  stop = true;
  for (auto& t : floods) t.join();
  restore_limit(old);
  expect_recovered();
}

// Two local programs keep each server's share full of connections that
// sent half a head, under a desktop session's descriptor limit: callers
// that send a moment after their connect, as clients do, are answered every
// one, as they are without the flood.
TEST_F(LoopbackAttackE2E, CallersThatSendAMomentAfterConnectingOutlastPartHeadFloods) {
  if (servers_.empty()) return;  // skipped
  const std::string key = bridge_key(record_path_);
  ASSERT_FALSE(key.empty());
  // The bridge's keyed head on a tokenless path is answered on its head;
  // the others answer an MCP request (the relay: the signed-out user).
  auto request = [&](const Server& s) {
    if (s.name != "bridge") return std::pair{post(s, kInitialize), working_status(s)};
    return std::pair{fmt::format("GET /gateway/00000000000000000000000000000000/v1/models HTTP/1.1\r\n"
                                 "Host: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                 key),
                     std::string("HTTP/1.1 404 Not Found")};
  };
  // Forty callers a server, eight at a time, each sending 20 ms after its connect.
  auto callers_answered = [&](const Server& s) {
    const auto [bytes, status] = request(s);
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&, bytes = bytes, status = status] {
        for (int i = 0; i < 5; ++i)
          if (status_after(s.port, bytes, 20s, 20ms) == status) ++answered;
      });
    for (auto& t : callers) t.join();
    return answered.load();
  };
  const rlimit old = lower_limit(1024);
  for (const auto& s : servers_) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(callers_answered(s), 40) << "without a flood";
    testing_support::HeadFlooders flooders(HEAD_FLOODER_PATH, s.port, 2);
    ASSERT_EQ(flooders.running(), 2u);
    std::this_thread::sleep_for(1s);  // the share is full
    EXPECT_EQ(callers_answered(s), 40) << "beside the flood";
  }
  restore_limit(old);
  expect_recovered();
}

// Heads a second reader could take differently are refused on their head,
// at once, by each server of the real binary; the MCP server echoes ids as
// sent, speaks its own protocol version and answers a batch.
TEST_F(LoopbackAttackE2E, HeadsAreReadStrictlyAndMcpAnswersAsTheProtocolHasIt) {
  if (servers_.empty()) return;  // skipped
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  auto with_head = [&](const Server& s, const std::string& lines, const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}\r\n{}", s.path,
                       lines, body);
  };
  const std::string length = fmt::format("Content-Length: {}\r\n", ping.size());
  struct Case {
    const char* name;
    std::string lines;  // header lines after Host and Content-Type
    std::string body;
    bool bridge_too;    // the bridge answers it before its key check
    const char* status;
  } cases[] = {
      {"two hosts", "Host: 127.0.0.1\r\n" + length, ping, true, "HTTP/1.1 400 Bad Request"},
      {"two keys", "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n" + length, ping, true,
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", length + "Content-Length: 1\r\n", ping, true, "HTTP/1.1 400 Bad Request"},
      {"negative length", "Content-Length: -1\r\n", ping, true, "HTTP/1.1 400 Bad Request"},
      {"overflowing length", "Content-Length: 18446744073709551616\r\n", ping, true, "HTTP/1.1 400 Bad Request"},
      {"coding and length", "Transfer-Encoding: chunked\r\n" + length, ping, true, "HTTP/1.1 400 Bad Request"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", false, "HTTP/1.1 411 Length Required"},
      {"another expectation", "Expect: soon\r\n" + length, ping, false, "HTTP/1.1 417 Expectation Failed"},
      // Only the head is sent: the interim answer comes before any body.
      {"continue", "Expect: 100-continue\r\n" + length, "", false, "HTTP/1.1 100 Continue"},
  };
  for (const auto& s : servers_) {
    for (const auto& c : cases) {
      if (s.name == "bridge" && !c.bridge_too) continue;
      SCOPED_TRACE(s.name + " " + c.name);
      EXPECT_EQ(status_after(s.port, with_head(s, c.lines, c.body), 5s), c.status);
    }
    // Bare LF line ends: refused as they show, not at the deadline.
    std::string bare = fmt::format("POST {} HTTP/1.1\nHost: 127.0.0.1\n{}\n{}", s.path, length.substr(0, length.size() - 2), ping);
    EXPECT_EQ(status_after(s.port, bare, 5s), "HTTP/1.1 400 Bad Request") << s.name;
  }

  const Server* mcp = server_named(servers_, "knowledge");
  ASSERT_TRUE(mcp);
  struct Message {
    std::string body;
    std::string answer;
  } messages[] = {
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {"[" + ping + "," + ping + "]",
       R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& m : messages) {
    std::string answer = testing_support::loopback_round_trip(mcp->port, post(*mcp, m.body));
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + m.answer)) << answer;
  }
  std::string initialized = testing_support::loopback_round_trip(
      mcp->port, post(*mcp, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                                std::string(20000, '9') + R"("}})"));
  EXPECT_NE(initialized.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << initialized.substr(0, 300);
  EXPECT_LT(initialized.size(), 2000u);
  expect_recovered();
}

// The same app signed in, its relay in front of a fake remote knowledge
// service that answers every call with 8 MiB.
class SignedInLoopbackE2E : public LoopbackAttackE2E {
 protected:
  void prepare(e2e::EnvList& env) override {
    account_.answer_refresh({200, support::Json{{"accessToken", "access-1"},
                                                {"refreshToken", "refresh-2"},
                                                {"user", {{"id", "u-7"}, {"email", "ada@example.com"},
                                                          {"name", "Ada"}, {"avatarUrl", nullptr}}},
                                                {"expiresIn", 900}}
                                      .dump()});
    testing_support::write_text(home_ / "data" / "com.tavowork.mac" / "account-session.json",
                    R"({"refreshToken":"refresh-1","user":{"id":"u-7","email":"ada@example.com","name":"Ada",)"
                    R"("avatarUrl":null}})");
    vyra_.answer("POST", "/mcp/user", {200, R"({"jsonrpc":"2.0","id":1,"result":{}})", {}});
    // The gateway hands out a session whose API is its own /v1.
    support::Json model = {{"task_type", "chat"},
                           {"model_id", "m1"},
                           {"display_name", "Model m1"},
                           {"provider_type", "openai"},
                           {"channel_name", ""},
                           {"context_window_tokens", 128000},
                           {"max_output_tokens", 8192},
                           {"capabilities", {{"streaming", true}, {"vision", false}}}};
    support::Json exchange = {{"provider", "tavo-gateway"},
                              {"api_base", gateway_.origin() + "/v1"},
                              {"access_token", "gateway-token-0123456789abcdef"},
                              {"token_type", "Bearer"},
                              {"expires_in", 3600},
                              {"project_id", "proj-1"},
                              {"models", support::Json::array({model})},
                              {"wallet", {{"currency", "USD"}, {"available_usd_micros", 5000000}}}};
    gateway_.answer("POST", "/gateway/v1/session/exchange", {200, exchange.dump(), {}});
    gateway_.answer("POST", "/v1/chat/completions",
                    {200, R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})", {}});
    env.emplace_back("TAVO_ACCOUNT_ORIGIN", account_.origin());
    env.emplace_back("TAVO_VYRA_ORIGIN", vyra_.origin());
    env.emplace_back("TAVO_GATEWAY_ORIGIN", gateway_.origin());
  }

  // The bridge's own route base, from the provider patch the exchange wrote.
  std::string bridge_base() {
    std::string base;
    const std::regex address(R"(http://127\.0\.0\.1:[0-9]+(/gateway/[0-9a-f]{32}/v1))");
    e2e::poll_until(
        [&] {
          std::error_code error;
          for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "zel", error)) {
            if (!entry.is_regular_file()) continue;
            std::string text = e2e::read_text(entry.path());
            std::smatch found;
            if (std::regex_search(text, found, address)) base = found[1];
          }
          return !base.empty();
        },
        30s);
    return base;
  }

  // The bridge, the named server beside it, and the bridge's route base and key.
  struct Route {
    const Server* bridge = nullptr;
    const Server* other = nullptr;
    std::string base;
    std::string key;
  };
  void find_route(const char* other, Route& route) {
    route.other = server_named(servers_, other);
    route.bridge = server_named(servers_, "bridge");
    ASSERT_TRUE(route.other && route.bridge);
    route.base = bridge_base();
    ASSERT_FALSE(route.base.empty()) << app_->log_text();
    route.key = bridge_key(record_path_);
  }

  // A keyed request to the bridge's route; its status line.
  std::string chat_request(const Server& bridge, const std::string& base, const std::string& key) {
    const std::string body = R"({"model":"tavo-gateway:m1","messages":[{"role":"user","content":"hi"}]})";
    return fmt::format("POST {}/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       base, bridge.port, key, body.size(), body);
  }
  bool signed_in() const override { return true; }

  // 64 relay calls at once; how many came back whole.
  int relay_burst(const Server& relay, size_t answer_size) {
    std::atomic<int> whole{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; ++i)
      callers.emplace_back([&] {
        int fd = connect_loopback(relay.port);
        if (fd < 0) return;
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request = post(relay, kInitialize);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string head;
        size_t total = 0;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          if (head.size() < 64) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 64)));
          total += static_cast<size_t>(n);
        }
        ::close(fd);
        if (head.starts_with("HTTP/1.1 200 OK\r\n") && total + 64 > answer_size) ++whole;
      });
    for (auto& t : callers) t.join();
    return whole.load();
  }

  // `streams_held` keyed streamed completions whose upstream sent its first
  // event and then stays quiet, beyond the bridge's 96 serving threads:
  // every one reaches the upstream, and the model list and an MCP ping are
  // answered meanwhile (the bound is for a loaded machine; starved, they
  // wait for the streams' end).
  void expect_room_beside_held_streams(int streams_held) {
    if (servers_.empty()) return;  // skipped
    Route route;
    ASSERT_NO_FATAL_FAILURE(find_route("knowledge", route));
    const auto& [bridge, mcp, base, key] = route;
    gateway_.answer("POST", "/v1/chat/completions",
                    {200, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", {{"Content-Type", "text/event-stream"}}});
    gateway_.hold_after_first_event("POST", "/v1/chat/completions");
    const std::string body =
        R"({"model":"tavo-gateway:m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const std::string chat = fmt::format(
        "POST {}/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        base, bridge->port, key, body.size(), body);
    // Each stream is read to its end once released.
    std::atomic<int> streamed{0}, whole{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < streams_held; ++i)
      streams.emplace_back([&] {
        int fd = connect_loopback(bridge->port);
        if (fd < 0) return;
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, chat.data(), chat.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        bool first = false;
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          answer.append(buf, static_cast<size_t>(n));
          if (!first && answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find("data: {") != std::string::npos) {
            first = true;
            ++streamed;
          }
        }
        ::close(fd);
        if (answer.find("data: [DONE]") != std::string::npos) ++whole;
      });
    // All of them well before the upstream's silence of 30 s ends any.
    EXPECT_TRUE(e2e::poll_until([&] { return streamed.load() == streams_held; }, 20s))
        << streamed.load() << " of " << streams_held << " streams started";
    const std::string models =
        fmt::format("GET {}/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", base, key);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status_after(bridge->port, models, 5s), "HTTP/1.1 200 OK");
      EXPECT_EQ(status_after(mcp->port, post(*mcp, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 5s),
                "HTTP/1.1 200 OK");
    }
    gateway_.release_all();
    for (auto& t : streams) t.join();
    EXPECT_EQ(whole.load(), streams_held);
    expect_recovered();
  }

  testing_support::FakeAccountService account_;
  testing_support::FakeHttpService vyra_;
  testing_support::FakeHttpService gateway_;
};

// Floods on all three servers beyond their shares, under a desktop's
// descriptor limit, beside 64 keyed chats and 64 relay calls at once: the
// serving threads' outbound calls find their descriptors, and all succeed.
TEST_F(SignedInLoopbackE2E, ChatsAndRelayCallsAllSucceedBesideInboundFloods) {
  if (servers_.empty()) return;  // skipped
  Route route;
  ASSERT_NO_FATAL_FAILURE(find_route("relay", route));
  const auto& [bridge, relay, base, key] = route;
  ASSERT_EQ(status_after(bridge->port, chat_request(*bridge, base, key)), "HTTP/1.1 200 OK");

  const rlimit old = lower_limit(1024);
  std::vector<int> flood = silent_connections(250);
  std::this_thread::sleep_for(1s);

  std::atomic<int> chats{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i)
    callers.emplace_back([&] {
      if (status_after(bridge->port, chat_request(*bridge, base, key), 60s) == "HTTP/1.1 200 OK") ++chats;
    });
  const int relayed = relay_burst(*relay, 0);
  for (auto& t : callers) t.join();
  EXPECT_EQ(chats.load(), 64);
  EXPECT_EQ(relayed, 64);
  for (int fd : flood) ::close(fd);
  restore_limit(old);
  expect_recovered();
}

// Seventy keyed chats whose upstream stays silent hold no slot that other
// keyed work needs: the model list and an MCP ping are answered meanwhile.
TEST_F(SignedInLoopbackE2E, HeldChatsLeaveRoomForOtherKeyedRequests) {
  if (servers_.empty()) return;  // skipped
  Route route;
  ASSERT_NO_FATAL_FAILURE(find_route("knowledge", route));
  const auto& [bridge, mcp, base, key] = route;
  gateway_.hold("POST", "/v1/chat/completions");
  std::vector<std::thread> held;
  for (int i = 0; i < 72; ++i)
    held.emplace_back([&] { (void)status_after(bridge->port, chat_request(*bridge, base, key), 60s); });
  ASSERT_TRUE(gateway_.wait_for_requests("/v1/chat/completions", 72, 30s));
  const std::string models =
      fmt::format("GET {}/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", base, key);
  // Each within a few seconds, while the chats wait for their upstream.
  EXPECT_EQ(status_after(bridge->port, models, 5s), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_after(mcp->port, post(*mcp, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 5s), "HTTP/1.1 200 OK");
  gateway_.release_all();
  for (auto& t : held) t.join();
  expect_recovered();
}

TEST_F(SignedInLoopbackE2E, HeldStreamsLeaveRoomForOtherKeyedRequests) {
  constexpr int kStreams = 120;
  ASSERT_GE(support::loopback_connection_share(), 2u * kStreams) << "descriptor limit too low";
  expect_room_beside_held_streams(kStreams);
}

// The app started as a desktop session starts it, under a soft descriptor
// limit of 1024: it raises its own, so 150 held streams leave the bridge
// room for the model list.
class DesktopSignedInLoopbackE2E : public SignedInLoopbackE2E {
 protected:
  std::optional<rlim_t> inherited_limit() const override { return 1024; }
};

TEST_F(DesktopSignedInLoopbackE2E, HeldStreamsLeaveRoomForOtherKeyedRequests) {
  if (servers_.empty()) return;  // skipped
  rlimit app{};
  ASSERT_EQ(::prlimit(app_->pid(), RLIMIT_NOFILE, nullptr, &app), 0);
  if (app.rlim_max != RLIM_INFINITY && app.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves no room above 1024";
  EXPECT_GT(app.rlim_cur, 1024u);
  expect_room_beside_held_streams(150);
}

// Silent floods on the bridge and the MCP server whose connections close in
// bursts, beyond each server's share under a desktop's descriptor limit,
// beside 60 keyed chats and 60 MCP pings: each one is answered.
TEST_F(SignedInLoopbackE2E, KeyedRequestsOutlastBurstClosingFloods) {
  if (servers_.empty()) return;  // skipped
  Route route;
  ASSERT_NO_FATAL_FAILURE(find_route("knowledge", route));
  const auto& [bridge, mcp, base, key] = route;
  const rlimit old = lower_limit(1024);

  // Each flooder opens silent connections as fast as they are taken and
  // closes them 300 at a time: each burst is a wave of events beside the
  // newcomers.
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (const Server* s : {bridge, mcp, bridge, mcp})
    floods.emplace_back([&stop, port = s->port] {
      std::vector<int> held;
      for (int round = 0; !stop.load() && round < 200000; ++round) {
        if (int fd = connect_loopback(port); fd >= 0) held.push_back(fd);
        if (held.size() >= 300) {
          for (int fd : held) ::close(fd);
          held.clear();
        }
      }
      for (int fd : held) ::close(fd);
    });
  std::this_thread::sleep_for(1s);  // the shares are full

  const std::string ping = post(*mcp, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  std::atomic<int> chats{0}, pings{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (status_after(bridge->port, chat_request(*bridge, base, key), 30s) == "HTTP/1.1 200 OK") ++chats;
        if (status_after(mcp->port, ping, 30s) == "HTTP/1.1 200 OK") ++pings;
      }
    });
  for (auto& t : callers) t.join();
  stop = true;
  for (auto& t : floods) t.join();
  EXPECT_EQ(chats.load(), 60);
  EXPECT_EQ(pings.load(), 60);
  restore_limit(old);
  expect_recovered();
}

// Inbound floods on all three servers beyond their shares, under a
// desktop's descriptor limit, leave the relay's outbound calls their
// descriptors: 64 calls at once all come back whole. After bursts of them
// the idle app gives the memory back.
TEST_F(SignedInLoopbackE2E, RelayCallsSucceedBesideFloodsAndMemoryComesBack) {
  if (servers_.empty()) return;  // skipped
  const Server* relay = server_named(servers_, "relay");
  ASSERT_TRUE(relay);
  constexpr size_t kAnswer = 8 << 20;  // the most the relay passes on
  const std::string big =
      R"({"jsonrpc":"2.0","id":1,"result":{"pad":")" + std::string(kAnswer - 64, 'p') + "\"}}";
  vyra_.answer("POST", "/mcp/user", {200, big, {}});
  // Start-up settled: the baseline.
  std::this_thread::sleep_for(3s);
  const long before = e2e::resident_kib(app_->pid());

  const rlimit old = lower_limit(1024);
  std::vector<int> flood = silent_connections(250);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay_burst(*relay, kAnswer), 64);
  for (int fd : flood) ::close(fd);
  restore_limit(old);
  std::string log = app_->log_text();
  EXPECT_EQ(log.find("文件描述符"), std::string::npos) << log;

  for (int burst = 0; burst < 3; ++burst) EXPECT_EQ(relay_burst(*relay, kAnswer), 64);
  long now = 0;
  EXPECT_TRUE(e2e::poll_until([&] { return (now = e2e::resident_kib(app_->pid())) < before + 100 * 1024; }, 30s))
      << "resident before: " << before << " KiB, 30 s after the bursts: " << now << " KiB";
}

}  // namespace

