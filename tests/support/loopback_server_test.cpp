// The loopback servers' event loop: peers that send nothing or half a head
// hold no serving thread, each request ends at its own deadline, serving is
// bounded, a full share of connections makes room for a new one, and a
// shortage of descriptors is waited out.
#include "support/loopback_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/loopback_client.h"
#include "support/many_line_head.h"

namespace {

using namespace std::chrono_literals;
using support::LoopbackReadLimits;
using support::LoopbackRequest;
using testing_support::connect_loopback;

long threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// Everything the peer gets until the server closes, or until `wait` passes.
std::string answer_within(int fd, std::chrono::milliseconds wait) {
  std::string out;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the server has closed its side, without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The service's choices a test may turn on.
struct LoopServerOptions {
  bool grows_within_share = false;
  bool drops_awaited_bodies = false;
  size_t incomplete_request_bytes_most = 16 << 20;
  std::atomic<size_t>* most_counted = nullptr;
  // Lifted, so that a head of tiny lines is admitted and holds a lot.
  bool many_header_lines = false;
};

// A server on its own thread: admitted requests are answered "200 OK" by
// `serve` (which may first wait on `gate`), refusals "400 {fault}".
class LoopServer {
 public:
  explicit LoopServer(size_t serving_threads, std::chrono::milliseconds deadline = 30s,
                      std::string_view stop_prefix = "", LoopServerOptions options = {}) {
    limits_ = support::kKnowledgeMcpLimits;
    limits_.request_deadline = deadline;
    if (options.many_header_lines) limits_.header_lines = 20000;
    listener_ = *support::bind_loopback_listener();
    port_ = *support::local_port(listener_);
    service_.limits = &limits_;
    service_.admits = [](const LoopbackRequest& head) { return head.target == "/ok"; };
    service_.refusal = [](const support::Result<LoopbackRequest>& request) {
      std::string body = request ? "refused" : request.error();
      return support::http_response_head("400 Bad Request", "text/plain", body.size()) + body;
    };
    service_.serve = [this](int socket, LoopbackRequest&) {
      int now = ++serving_;
      for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
      }
      while (gate_.load()) std::this_thread::sleep_for(5ms);
      --serving_;
      ++served_;
      support::write_http_response(socket, "200 OK", "text/plain", "ok");
    };
    service_.serving_threads = serving_threads;
    service_.stop_prefix = stop_prefix;
    service_.grows_within_share = options.grows_within_share;
    service_.drops_awaited_bodies = options.drops_awaited_bodies;
    service_.incomplete_request_bytes_most = options.incomplete_request_bytes_most;
    service_.most_counted = options.most_counted;
    thread_ = std::thread([this] { support::serve_loopback_listener(listener_, service_); });
  }
  ~LoopServer() {
    gate_ = false;
    stop();
    ::close(listener_);
  }
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

  std::atomic<bool> gate_{false};
  std::atomic<int> serving_{0}, most_{0}, served_{0};

 private:
  LoopbackReadLimits limits_;
  support::LoopbackService service_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const std::string kWhole = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHalfHead = "POST /ok HTTP/1.1\r\n";

int send_text(uint16_t port, const std::string& text) {
  int fd = connect_loopback(port);
  if (fd >= 0 && !text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(LoopbackServer, SilentPeersHoldNoServingThread) {
  const long threads_before = threads_of_this_process();
  LoopServer server(2);
  // As many as the server holds without making room (CI's descriptor limit).
  const size_t share = support::loopback_connection_share();
  const size_t pairs = std::min<size_t>(150, share > 16 ? (share - 16) / 2 : 0);
  std::vector<int> flood;
  for (size_t i = 0; i < pairs; ++i) {
    flood.push_back(send_text(server.port(), ""));
    flood.push_back(send_text(server.port(), kHalfHead));
  }
  // Each whole request is answered while the flood is held, one after another.
  for (int i = 0; i < 5; ++i) {
    int fd = send_text(server.port(), kWhole);
    EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n")) << i;
    ::close(fd);
  }
  // The loop and its kept serving thread, whatever the flood: the spare
  // thread a burst may start ends on its own later.
  EXPECT_LE(threads_of_this_process(), threads_before + 3);
  for (int fd : flood) {
    EXPECT_FALSE(closed_by_server(fd));
    ::close(fd);
  }
  EXPECT_EQ(server.served_.load(), 5);
}

TEST(LoopbackServer, EachRequestEndsAtItsOwnDeadline) {
  LoopServer server(2, 1s);
  std::vector<int> early, late;
  for (int i = 0; i < 20; ++i) early.push_back(send_text(server.port(), kHalfHead));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 20; ++i) late.push_back(send_text(server.port(), kHalfHead));
  // The early ones get the time-out fault at their deadline while the late
  // ones, half a second younger, are still being read.
  for (int fd : early) {
    std::string answer = answer_within(fd, 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("读取请求失败: " + support::os_error_text(ETIMEDOUT))) << answer;
  }
  int still_read = 0;
  for (int fd : late) still_read += closed_by_server(fd) ? 0 : 1;
  EXPECT_GE(still_read, 15);
  for (int fd : late) EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  for (int fd : early) ::close(fd);
  for (int fd : late) ::close(fd);
}

// Two serving threads: the other whole requests wait their turn, and a
// shut-down listener ends the server after one line.
TEST(LoopbackServer, ServesABoundedNumberAtOnce) {
  testing::internal::CaptureStderr();
  {
    LoopServer server(2, 30s, "[test] stopped");
    server.gate_ = true;
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(send_text(server.port(), kWhole));
    for (int i = 0; i < 400 && server.serving_.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.serving_.load(), 2);
    server.gate_ = false;
    for (int fd : clients) {
      EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
      ::close(fd);
    }
    EXPECT_EQ(server.served_.load(), 5);
    EXPECT_EQ(server.most_.load(), 2);
    server.stop();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[test] stopped: " + support::os_error_text(EINVAL) + "\n");
}

// Under a low descriptor limit a server holds its share; beyond it a new
// connection takes the place of the oldest one still being read, so a
// whole request still gets in while peers that never finish a head keep
// coming.
TEST(LoopbackServer, AtItsShareANewConnectionTakesTheOldestsPlace) {
  LoopServer server(2);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t share = support::loopback_connection_share();
  EXPECT_EQ(share, 16u);
  std::vector<int> idle;
  for (size_t i = 0; i < share + 10; ++i) {
    idle.push_back(send_text(server.port(), kHalfHead));
    std::this_thread::sleep_for(2ms);  // each one accepted in its turn
  }
  int fd = send_text(server.port(), kWhole);
  EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_FALSE(closed_by_server(idle.back()));
  for (int i : idle) ::close(i);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

// Lowers this process's soft descriptor limit for a scope.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// A request whose head was admitted is still sending its body while
// newcomers (silent, or refused and not reading) overflow the share: it
// is never the one dropped, and it is answered once its body is in.
TEST(LoopbackServer, AnAdmittedRequestIsNeverDroppedForNewcomers) {
  LoopServer server(2);
  LowDescriptorLimit low(256);
  const size_t share = support::loopback_connection_share();
  int upload = send_text(server.port(), "POST /ok HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(100ms);  // its head is read and admitted
  std::vector<int> flood;
  for (size_t i = 0; i < 2 * share; ++i) {
    flood.push_back(send_text(server.port(), i % 2 ? "" : "GET /no HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(2ms);  // each one accepted in its turn
  }
  EXPECT_FALSE(closed_by_server(upload));
  ASSERT_EQ(::send(upload, "defghij", 7, MSG_NOSIGNAL), 7);
  EXPECT_TRUE(answer_within(upload, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(upload);
  for (int fd : flood) ::close(fd);
  EXPECT_EQ(server.served_.load(), 1);
}

// Over the share, a connection already answered (draining before its
// close) goes before one whose head is still coming.
TEST(LoopbackServer, AnsweredConnectionsMakeRoomFirst) {
  LoopServer server(2);
  LowDescriptorLimit low(256);
  const size_t share = support::loopback_connection_share();
  int half_head = send_text(server.port(), kHalfHead);
  std::this_thread::sleep_for(50ms);  // the oldest
  std::vector<int> refused;
  for (size_t i = 1; i < share; ++i) refused.push_back(send_text(server.port(), "GET /no HTTP/1.1\r\n\r\n"));
  // Each one answered: they drain for up to a second before their close.
  for (int r : refused) EXPECT_TRUE(answer_within(r, 5s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  int fd = send_text(server.port(), kWhole);
  EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  EXPECT_FALSE(closed_by_server(half_head));
  ::close(half_head);
  for (int r : refused) ::close(r);
}

// Over the share, connections go by age whatever they sent: the oldest
// first, silent or with part of a head alike.
TEST(LoopbackServer, OverTheShareTheOldestGoFirstWhateverTheySent) {
  LoopServer server(2);
  LowDescriptorLimit low(256);
  const size_t share = support::loopback_connection_share();
  std::vector<int> held;
  // The silent ones are handed over about a second after their connect,
  // each in its turn: they are the oldest.
  for (size_t i = 0; i < share / 2; ++i) {
    held.push_back(send_text(server.port(), ""));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(1500ms);
  for (size_t i = share / 2; i < share; ++i) {
    held.push_back(send_text(server.port(), kHalfHead));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(100ms);  // every one past its grace
  // Every silent one and two of those with part of a head.
  const size_t newcomer_count = share / 2 + 2;
  std::vector<int> newcomers;
  for (size_t i = 0; i < newcomer_count; ++i) {
    newcomers.push_back(send_text(server.port(), kHalfHead));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(closed_by_server(held[i]), i < newcomer_count) << i;
  for (int fd : newcomers) EXPECT_FALSE(closed_by_server(fd));
  for (int fd : held) ::close(fd);
  for (int fd : newcomers) ::close(fd);
}

// Floods that hold the share with connections that never finish a head,
// or never send: a client that sends its whole request a moment after its
// connect is answered every time, never pushed out as the newest silent one.
// A loaded machine may let a client write long after its connect, past any
// grace: a flood slow enough for the server to keep up with, which pushes
// out its oldest every few milliseconds, does not push out such a client
// either, for it is handed over only with its first bytes.
TEST(LoopbackServer, AClientThatSendsAfterItsConnectOutlastsFloods) {
  const std::string part_head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string flood;
    int flooders;
    std::chrono::milliseconds flood_every;
    std::chrono::milliseconds client_writes_after;
  } cases[] = {
      {"part heads, a moment after", part_head, 2, 1ms, 20ms},
      {"silent, a moment after", "", 2, 1ms, 20ms},
      {"part heads, kept up with, long after", part_head, 1, 4ms, 200ms},
      {"part heads, kept up with, longer after", part_head, 1, 4ms, 600ms},
      {"silent, kept up with, long after", "", 1, 4ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopServer server(4);
    LowDescriptorLimit low(256);
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int f = 0; f < c.flooders; ++f)
      flooders.emplace_back([&] {
        std::deque<int> held;
        while (!stop.load()) {
          if (int fd = send_text(server.port(), c.flood); fd >= 0) held.push_back(fd);
          // Within this process's lowered limit, beside the clients.
          if (held.size() > 60) {
            ::close(held.front());
            held.pop_front();
          }
          std::this_thread::sleep_for(c.flood_every);
        }
        for (int fd : held) ::close(fd);
      });
    std::this_thread::sleep_for(300ms);  // the share is full
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i)
      clients.emplace_back([&] {
        int fd = connect_loopback(server.port());
        std::this_thread::sleep_for(c.client_writes_after);
        ::send(fd, kWhole.data(), kWhole.size(), MSG_NOSIGNAL);
        if (answer_within(fd, 10s).starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        ::close(fd);
      });
    for (auto& t : clients) t.join();
    stop = true;
    for (auto& t : flooders) t.join();
    EXPECT_EQ(answered.load(), 20);
  }
}

// Heads never finished hold no more memory than the server allows: past
// it the oldest go, the newest stay, and a whole request is still served.
TEST(LoopbackServer, UnfinishedHeadsHoldBoundedMemory) {
  constexpr size_t kMost = 1 << 20;
  LoopServer server(2, 30s, "", {.incomplete_request_bytes_most = kMost});
  const std::string big_head = "POST /ok HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p');
  std::vector<int> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(send_text(server.port(), big_head));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(200ms);  // past every grace
  size_t open = 0;
  for (int fd : heads) open += closed_by_server(fd) ? 0 : 1;
  EXPECT_TRUE(closed_by_server(heads.front()));
  EXPECT_FALSE(closed_by_server(heads.back()));
  EXPECT_LE(open, kMost / big_head.size() + 1);
  int fd = send_text(server.port(), kWhole);
  EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  for (int h : heads) ::close(h);
}

const std::string kAwaitingBody = "POST /ok HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";

// The share full of admitted requests awaiting their bodies, each accepted
// and read in its turn, oldest first.
std::vector<int> fill_with_awaited_bodies(uint16_t port, size_t share) {
  std::vector<int> uploads;
  for (size_t i = 0; i < share; ++i) {
    uploads.push_back(send_text(port, kAwaitingBody));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(200ms);
  return uploads;
}

// A whole request that waits in the listen queue with silent peers behind
// it is accepted together with them once room comes: its waiting bytes are
// read before any of them is taken for silent, and it is answered.
TEST(LoopbackServer, ARequestWaitingUnreadIsNeverTakenForSilent) {
  LoopServer server(2);
  LowDescriptorLimit low(256);
  const size_t share = support::loopback_connection_share();
  std::vector<int> uploads = fill_with_awaited_bodies(server.port(), share);
  // Accepting pauses: these wait in the listen queue, the whole request first.
  int whole = send_text(server.port(), kWhole);
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(send_text(server.port(), ""));
  std::this_thread::sleep_for(50ms);
  // One upload gives up: room for one, and the rest come in one batch.
  ::close(uploads.front());
  EXPECT_TRUE(answer_within(whole, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(whole);
  for (size_t i = 1; i < uploads.size(); ++i) ::close(uploads[i]);
  for (int fd : silent) ::close(fd);
}

// Over the share, where heads carry no secret, admitted requests still
// awaiting their bodies make room for a whole one, oldest first; where they
// do, none is dropped and the newcomer waits.
TEST(LoopbackServer, AwaitedBodiesMakeRoomOnlyWhereTheServiceAllows) {
  struct Case {
    const char* name;
    bool drops;
  } cases[] = {{"heads anyone may send", true}, {"keyed heads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopServer server(2, 30s, "", {.drops_awaited_bodies = c.drops});
    LowDescriptorLimit low(256);
    const size_t share = support::loopback_connection_share();
    std::vector<int> uploads = fill_with_awaited_bodies(server.port(), share);
    int whole = send_text(server.port(), kWhole);
    std::string answer = answer_within(whole, c.drops ? 5s : 1s);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200 OK\r\n"), c.drops) << answer;
    EXPECT_EQ(closed_by_server(uploads.front()), c.drops);
    EXPECT_FALSE(closed_by_server(uploads.back()));
    ::close(whole);
    for (int fd : uploads) ::close(fd);
  }
}

// Where the service allows, serving threads start past the most while all
// are busy, each counting an outbound call's descriptors against the share:
// four of eight held requests are served at once within a share of sixteen
// (the rest wait their turn), all eight with room to spare.
TEST(LoopbackServer, ServingThreadsGrowPastTheMostWithinTheShare) {
  struct Case {
    const char* name;
    rlim_t soft_limit;  // 0: as it is
    int at_once;
  } cases[] = {{"share of sixteen", 256, 4}, {"room to spare", 0, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopServer server(2, 30s, "", {.grows_within_share = true});
    std::optional<LowDescriptorLimit> low;
    if (c.soft_limit) low.emplace(c.soft_limit);
    if (!c.soft_limit && support::loopback_connection_share() < 64) GTEST_SKIP() << "descriptor limit too low";
    server.gate_ = true;
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(send_text(server.port(), kWhole));
    for (int i = 0; i < 1000 && server.serving_.load() < c.at_once; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.most_.load(), c.at_once);
    server.gate_ = false;
    for (int fd : clients) {
      EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
      ::close(fd);
    }
  }
}

// A head of ten thousand tiny lines announcing a body it never sends: with
// the cap on lines lifted, admitted, and about 1.1 MB once parsed.
const std::string kManyLineHead =
    testing_support::many_line_head("POST /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n", 10000);

// What a request holds once its head is read, as the server counts it.
size_t counted_once_read(const std::string& head) {
  LoopbackReadLimits limits = support::kKnowledgeMcpLimits;
  limits.header_lines = 20000;
  support::LoopbackRequestReader reader(limits);
  (void)reader.received(head);
  return reader.held_bytes();
}

// A flooder that opens a connection every `every`, sends `bytes` and holds
// it, `count` in all; `held` once it is joined.
struct HeldFlood {
  HeldFlood(uint16_t port, std::string bytes, size_t count, std::chrono::milliseconds every = 2ms)
      : thread([this, port, bytes = std::move(bytes), count, every] {
          for (size_t i = 0; i < count; ++i) {
            if (int fd = send_text(port, bytes); fd >= 0) held.push_back(fd);
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~HeldFlood() {
    if (thread.joinable()) thread.join();
    for (int fd : held) ::close(fd);
  }
  std::vector<int> held;
  std::thread thread;
};

// A client that sends its head `head_after` its connect and its body 20 ms
// after that; whether it was answered.
bool answered_at_a_clients_pace(uint16_t port, std::chrono::milliseconds head_after = 20ms) {
  int fd = connect_loopback(port);
  std::this_thread::sleep_for(head_after);
  const std::string head = "POST /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(20ms);
  ::send(fd, "ok", 2, MSG_NOSIGNAL);
  const bool answered = answer_within(fd, 10s).starts_with("HTTP/1.1 200 OK\r\n");
  ::close(fd);
  return answered;
}

// Where anyone may send an admitted head, heads of many tiny lines that
// never send their body hold no more memory than the server allows: past it
// the rest wait unread in the kernel, those in their grace are kept, and
// the others go, so clients that send a moment after their connect, and
// their body a moment after that, are answered meanwhile.
TEST(LoopbackServer, AdmittedHeadsAwaitingTheirBodyHoldBoundedMemory) {
  constexpr size_t kMost = 16 << 20;
  std::atomic<size_t> most_counted{0};
  LoopServer server(4, 30s, "",
                    {.drops_awaited_bodies = true,
                     .incomplete_request_bytes_most = kMost,
                     .most_counted = &most_counted,
                     .many_header_lines = true});
  const size_t each = counted_once_read(kManyLineHead);
  ASSERT_GT(each, 1u << 20);
  size_t open = 0;
  {
    HeldFlood flood(server.port(), kManyLineHead, 60, 5ms);
    std::this_thread::sleep_for(100ms);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i) {
      clients.emplace_back([&] { answered += answered_at_a_clients_pace(server.port()) ? 1 : 0; });
      std::this_thread::sleep_for(10ms);
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 10);
    flood.thread.join();
    // Once every one is past its grace and has been read (each read of a
    // head past the bound takes one away), or taken for too slow.
    auto open_now = [&] {
      size_t n = 0;
      for (int fd : flood.held) n += closed_by_server(fd) ? 0 : 1;
      return n;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (open = open_now()) > kMost / each && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(open, 1u);
  EXPECT_LE(open, kMost / each) << each << " bytes each";
  // Past the bound by one head at most: the one whose read found it passed,
  // and the one read to its end before it is dropped.
  EXPECT_LE(most_counted.load(), kMost + 2 * each + (64 << 10)) << each << " bytes each";
}

// Where an admitted head needs a secret, the request it starts is the
// secret holder's: past the memory bound the heads not yet admitted go, but
// never it, and it is answered once its body comes. Where anyone may send
// it, it counts and goes too, but not within its grace: a body that comes a
// moment after its head is read and answered.
TEST(LoopbackServer, AnAdmittedRequestAwaitingItsBodyGoesForTheBoundOnlyWhereAnyoneMaySendIt) {
  struct Case {
    const char* name;
    bool drops;
    std::chrono::milliseconds body_after;
    bool answered;
  } cases[] = {
      {"keyed heads", false, 300ms, true},
      {"heads anyone may send", true, 300ms, false},
      {"heads anyone may send, a body within the grace", true, 30ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Less than the one admitted request holds.
    constexpr size_t kMost = 1 << 20;
    LoopServer server(2, 30s, "",
                      {.drops_awaited_bodies = c.drops, .incomplete_request_bytes_most = kMost, .many_header_lines = true});
    const auto started = std::chrono::steady_clock::now();
    int upload = send_text(server.port(), kManyLineHead);
    // Meanwhile, heads never finished, past the bound together.
    HeldFlood heads(server.port(), "POST /ok HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p'), 40);
    std::this_thread::sleep_until(started + c.body_after);
    const bool sent = ::send(upload, "0123456789", 10, MSG_NOSIGNAL) == 10;
    EXPECT_EQ(sent && answer_within(upload, 5s).starts_with("HTTP/1.1 200 OK\r\n"), c.answered);
    heads.thread.join();
    std::this_thread::sleep_until(started + 500ms);
    EXPECT_TRUE(closed_by_server(heads.held.front()));
    EXPECT_FALSE(closed_by_server(heads.held.back()));
    ::close(upload);
  }
}

// "Expect: 100-continue" is answered as soon as the head is admitted, so
// the client sends its body without waiting; a refused head gets its
// refusal instead.
TEST(LoopbackServer, AnAdmittedHeadGetsContinue) {
  LoopServer server(2);
  int fd = send_text(server.port(), "POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string interim;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       interim.size() < support::kContinueAnswer.size() && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, support::kContinueAnswer.size() - interim.size()), 0);
    if (n <= 0) break;
    interim.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(interim, support::kContinueAnswer);
  ASSERT_EQ(::send(fd, "xy", 2, MSG_NOSIGNAL), 2);
  EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);

  int refused = send_text(server.port(), "POST /no HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_TRUE(answer_within(refused, 5s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  ::close(refused);
}

// With no descriptor left, accepting fails for as long as the shortage
// lasts; the server waits it out and serves the waiting connections after.
TEST(LoopbackServer, OutlastsAShortageOfDescriptors) {
  const long threads_before = threads_of_this_process();
  testing::internal::CaptureStderr();
  {
    LoopServer server(2, 30s, "[test] stopped");
    // The loop and its kept thread run before the shortage: the sanitizers'
    // checks at a thread's start need a descriptor of their own.
    while (threads_of_this_process() < threads_before + 2) std::this_thread::sleep_for(10ms);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor taken but the two the clients need: each accept meets EMFILE.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    std::vector<int> filler{null_fd};
    for (int fd; (fd = ::dup(null_fd)) >= 0;) filler.push_back(fd);
    ASSERT_GE(filler.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    // Both client sockets are made before either connects: an accept that
    // succeeded in between would take the descriptor the second one needs.
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (int fd : clients) {
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(server.port());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, kWhole.data(), kWhole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kWhole.size()));
    }
    std::this_thread::sleep_for(400ms);  // accept fails again and again meanwhile
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : clients) {
      EXPECT_TRUE(answer_within(fd, 5s).starts_with("HTTP/1.1 200 OK"));
      ::close(fd);
    }
    server.stop();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[test] stopped: " + support::os_error_text(EINVAL) + "\n");
}

}  // namespace
