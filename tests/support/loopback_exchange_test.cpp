#include "support/loopback_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"
#include "support/loopback_server.h"
#include "support/many_line_head.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::LoopbackReadLimits;
using support::LoopbackRequest;

// The real limits with a request deadline short enough for a test.
LoopbackReadLimits quick(LoopbackReadLimits limits) {
  limits.request_deadline = 500ms;
  return limits;
}
const LoopbackReadLimits kLogin = quick(support::kLoginCallbackLimits);
const LoopbackReadLimits kBridge = quick(support::kGatewayBridgeLimits);
const LoopbackReadLimits kMcp = quick(support::kKnowledgeMcpLimits);
const LoopbackReadLimits kRelay = quick(support::kKnowledgeRelayLimits);

// A connected pair over real loopback TCP: `client` is the peer, `server`
// the accepted end the reader works on.
struct Connection {
  int listener = -1, client = -1, server = -1;
  Connection() {
    listener = *support::bind_loopback_listener();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*support::local_port(listener));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Connection() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
  void close_server() {
    ::close(server);
    server = -1;
  }
};

// Waits until the reader has taken every byte queued so far, so the next
// piece arrives in a read of its own.
void wait_until_drained(int server) {
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(5ms);
    int queued = 0;
    if (::ioctl(server, FIONREAD, &queued) != 0 || queued == 0) return;
  }
}

// Sends the pieces one after another (each once the reader has drained the
// one before), closes the client's sending side when `close` says so, and
// returns what the reader made of it.
support::Result<LoopbackRequest> exchange(const LoopbackReadLimits& limits, const std::vector<std::string>& pieces,
                                          bool close) {
  Connection c;
  std::thread writer([&] {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) wait_until_drained(c.server);
      if (!support::write_all_to_socket(c.client, pieces[i])) return;
    }
    if (close) ::shutdown(c.client, SHUT_WR);
  });
  auto result = support::read_loopback_request(c.server, limits);
  c.close_server();  // unblocks a writer the reader stopped listening to
  writer.join();
  return result;
}

struct Ok {
  std::string method, target, body;
};
struct Fault {
  std::string text;
  bool whole = true;  // false: a read-error template, matched up to its "{}"
};
Fault read_fault(std::string_view tmpl) { return {std::string(tmpl.substr(0, tmpl.find("{}"))), false}; }

struct Case {
  const char* name;
  const LoopbackReadLimits* limits;
  std::vector<std::string> pieces;
  bool close;
  std::variant<Ok, Fault> expected;
};

std::string padded_header(size_t total) {
  std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  head.append(total - head.size(), 'a');
  return head;
}

std::vector<Case> reader_cases() {
  const std::string body_262144(262144, 'b');
  const std::string body_2097152(2097152, 'r');
  return {
      {"plain get", &kMcp, {"GET /mcp/abc?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false, Ok{"GET", "/mcp/abc?x=1", ""}},
      {"method case kept", &kMcp, {"get / HTTP/1.1\r\n\r\n"}, false, Ok{"get", "/", ""}},
      {"empty request line", &kMcp, {"\r\n\r\n"}, false, Ok{"", "", ""}},
      {"body by length", &kMcp, {"POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, false, Ok{"POST", "/mcp", "hello"}},
      {"body in pieces", &kLogin, {"POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}, false,
       Ok{"POST", "/a", "abcdef"}},
      {"plus sign length", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n123456789012"}, false,
       Ok{"POST", "/", "123456789012"}},
      {"body cut to length", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"}, false, Ok{"POST", "/", "abc"}},
      {"capital header name", &kMcp, {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 2\r\n\r\nxy"}, false, Ok{"POST", "/", "xy"}},
      // A head another reader could frame differently is refused at once.
      {"two lengths", &kMcp, {"POST / HTTP/1.1\r\ncontent-length: 9\r\nContent-Length: 2\r\n\r\nxy"}, false,
       Fault{"请求头格式无效"}},
      {"the same length twice", &kBridge, {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nxy"},
       false, Fault{"请求头格式无效"}},
      {"two hosts", &kMcp, {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"}, false,
       Fault{"请求头格式无效"}},
      {"two keys", &kBridge, {"GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n"}, false,
       Fault{"请求头格式无效"}},
      {"two codings", &kRelay,
       {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"}, false,
       Fault{"Vyra 请求头格式无效"}},
      {"other headers may repeat", &kMcp, {"GET / HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\n"}, false,
       Ok{"GET", "/", ""}},
      {"minus length", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nxy"}, false, Fault{"请求头格式无效"}},
      {"spaced length", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\nxy"}, false, Fault{"请求头格式无效"}},
      {"suffixed length", &kLogin, {"POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\nxy"}, false,
       Fault{"登录回调头格式无效"}},
      {"empty length", &kBridge, {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\nxy"}, false, Fault{"请求头格式无效"}},
      {"no length is an empty body", &kMcp, {"POST / HTTP/1.1\r\n\r\nxy"}, false, Ok{"POST", "/", ""}},
      {"relay needs a length", &kRelay, {"POST / HTTP/1.1\r\n\r\n"}, false, Fault{"Vyra 请求缺少 Content-Length"}},
      {"relay refuses minus length", &kRelay, {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, false,
       Fault{"Vyra 请求头格式无效"}},
      {"relay refuses overflowing length", &kRelay,
       {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"}, false, Fault{"Vyra 请求头格式无效"}},
      {"coding and length at mcp", &kMcp,
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nxy"}, false,
       Fault{"请求头格式无效"}},
      {"coding and length at bridge", &kBridge,
       {"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nxy"}, false,
       Fault{"请求头格式无效"}},
      // A chunked body is refused for its missing length (411), unread.
      {"chunked at mcp", &kMcp, {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"},
       false, Fault{"不接受分块请求正文"}},
      {"chunked at relay", &kRelay, {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, false,
       Fault{"Vyra 请求不接受分块正文"}},
      {"chunked at bridge", &kBridge, {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, false,
       Fault{"本机桥接不接受分块请求正文"}},
      {"continue expected", &kMcp, {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", "xy"},
       false, Ok{"POST", "/", "xy"}},
      {"another expectation", &kRelay, {"POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nxy"}, false,
       Fault{"Vyra 请求的 Expect 请求头无法满足"}},
      {"mcp body at limit", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + body_262144}, false,
       Ok{"POST", "/", body_262144}},
      {"mcp body over limit", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 262145\r\n\r\n"}, false, Fault{"请求内容过大"}},
      {"relay body at limit", &kRelay, {"POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + body_2097152}, false,
       Ok{"POST", "/", body_2097152}},
      {"relay body over limit", &kRelay, {"POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n"}, false,
       Fault{"Vyra 请求内容过大"}},
      {"login body over limit", &kLogin, {"POST / HTTP/1.1\r\nContent-Length: 49153\r\n\r\n"}, false,
       Fault{"登录回调内容过大"}},
      {"bridge body over limit", &kBridge, {"POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"}, false,
       Fault{"请求正文过大"}},
      {"huge length over limit", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"}, false,
       Fault{"请求内容过大"}},
      {"header over limit", &kMcp, {padded_header(70000)}, false, Fault{"请求头过大"}},
      {"login header over limit", &kLogin, {padded_header(70000)}, false, Fault{"登录回调过大"}},
      {"header end in the read crossing the limit", &kMcp,
       {padded_header(65000), std::string(396, 'a') + "\r\n\r\n" + std::string(300, 'z')}, false, Fault{"请求头过大"}},
      {"header end just inside the limit", &kMcp, {padded_header(65000), std::string(532, 'a') + "\r\n\r\n"}, false,
       Ok{"GET", "/", ""}},
      // Lines are counted as they come: a head of many is refused before it ends.
      {"a hundred header lines", &kLogin, {testing_support::many_line_head("GET / HTTP/1.1\r\n", 100)}, false,
       Ok{"GET", "/", ""}},
      {"a hundred and one header lines", &kLogin, {testing_support::many_line_head("GET / HTTP/1.1\r\n", 101)},
       false, Fault{"登录回调过大"}},
      {"many lines, the head not ended", &kMcp,
       {testing_support::many_line_head("GET / HTTP/1.1\r\n", 200).substr(0, 900)}, false, Fault{"请求头过大"}},
      {"early close before header end", &kMcp, {"GET / HTTP/1.1\r\n"}, true, Fault{"请求提前关闭"}},
      {"early close at relay", &kRelay, {}, true, Fault{"Vyra 请求提前关闭"}},
      {"early close in body", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, true,
       Fault{"请求内容不完整"}},
      {"early close in login body", &kLogin, {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, true,
       Fault{"登录回调内容不完整"}},
      {"no header end times out", &kMcp, {"GET / HTTP/1.1\r\nHost: x\r\n"}, false, read_fault("读取请求失败: {}")},
      {"silent peer times out at login", &kLogin, {}, false, read_fault("读取登录回调失败: {}")},
      // Bare line ends are refused as soon as they show, not at the deadline.
      {"LF LF", &kRelay, {"GET / HTTP/1.1\nHost: x\n\n"}, false, Fault{"Vyra 请求头格式无效"}},
      {"bare LF before the head ends", &kMcp, {"GET / HTTP/1.1\r\nA: 1\nB: 2\r\n"}, false, Fault{"请求头格式无效"}},
      {"bare CR in a value", &kBridge, {"GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n"}, false, Fault{"请求头格式无效"}},
      {"CR and LF in two reads", &kMcp, {"GET /a HTTP/1.1\r", "\nHost: x\r", "\n\r\n"}, false, Ok{"GET", "/a", ""}},
      {"bare LF in the body is the body's", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb"}, false,
       Ok{"POST", "/", "a\nb"}},
      {"bridge body time-out", &kBridge, {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, false,
       read_fault("读取请求正文失败: {}")},
      {"binary garbage", &kMcp, {"\xff\xfe\x00\x01garbage\r\n\r\n"s}, false, Fault{"请求头无效"}},
      {"non-UTF-8 header at bridge", &kBridge, {"GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n"}, false,
       Fault{"请求头不是 UTF-8"}},
      {"non-UTF-8 header at login", &kLogin, {"GET / HTTP/1.1\r\nX: \xed\xa0\x80\r\n\r\n"}, false,
       Fault{"登录回调头无效"}},
      {"non-UTF-8 header at relay", &kRelay, {"GET /\xff HTTP/1.1\r\n\r\n"}, false, Fault{"Vyra 请求头无效"}},
      {"non-UTF-8 body is fine", &kMcp, {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xff\x00"s}, false,
       Ok{"POST", "/", std::string("\xff\x00", 2)}},
  };
}

// The same bytes through a server's event loop: what its reader made of
// them, as the loop hands them to the server (admitted) or to its refusal.
// Each piece after the first comes once the loop has long read the one before.
support::Result<LoopbackRequest> exchange_in_loop(const LoopbackReadLimits& limits,
                                                  const std::vector<std::string>& pieces, bool close) {
  int listener = *support::bind_loopback_listener();
  std::mutex mutex;
  std::condition_variable seen_changed;
  std::optional<support::Result<LoopbackRequest>> seen;
  auto record = [&](support::Result<LoopbackRequest> request) {
    std::lock_guard lock(mutex);
    seen = std::move(request);
    seen_changed.notify_all();
  };
  support::LoopbackService service;
  service.limits = &limits;
  service.refusal = [&](const support::Result<LoopbackRequest>& request) {
    record(request);
    return std::string();
  };
  service.serve = [&](int, LoopbackRequest& request) { record(request); };
  std::thread loop([&] { support::serve_loopback_listener(listener, service); });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*support::local_port(listener));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::thread writer([&] {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      if (!support::write_all_to_socket(client, pieces[i])) return;
    }
    if (close) ::shutdown(client, SHUT_WR);
  });
  {
    std::unique_lock lock(mutex);
    seen_changed.wait_for(lock, 10s, [&] { return seen.has_value(); });
  }
  ::shutdown(client, SHUT_RDWR);  // unblocks a writer the loop stopped reading
  writer.join();
  ::close(client);
  ::shutdown(listener, SHUT_RDWR);
  loop.join();
  ::close(listener);
  if (!seen) return support::fail("the loop handed nothing on");
  return std::move(*seen);
}

TEST(LoopbackRequestReader, LimitsTable) {
  // One reader: a blocking socket and the event loop make the same of each case.
  const auto cases = reader_cases();
  for (bool in_loop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_loop ? " (event loop)" : ""));
      // The short deadline only where the case is the time-out: a large body
      // on a loaded machine must not meet it.
      LoopbackReadLimits limits = *c.limits;
      const auto* fault = std::get_if<Fault>(&c.expected);
      if (!fault || fault->whole) limits.request_deadline = 10s;
      auto got = in_loop ? exchange_in_loop(limits, c.pieces, c.close) : exchange(limits, c.pieces, c.close);
      if (auto* ok = std::get_if<Ok>(&c.expected)) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->method, ok->method);
        EXPECT_EQ(got->target, ok->target);
        EXPECT_EQ(got->body, ok->body);
      } else {
        const auto& fault = std::get<Fault>(c.expected);
        ASSERT_FALSE(got.has_value());
        if (fault.whole) {
          EXPECT_EQ(got.error(), fault.text);
        } else {
          EXPECT_TRUE(got.error().starts_with(fault.text)) << got.error();
          EXPECT_GT(got.error().size(), fault.text.size());  // the system error follows
        }
      }
    }
  }
}

// Each server's framing faults are told apart from its other faults, so
// each gets its own status.
TEST(LoopbackRequestReader, FaultKindsOfEachServer) {
  using support::LoopbackFault;
  for (const auto* limits : {&kLogin, &kBridge, &kMcp, &kRelay}) {
    const auto& t = limits->texts;
    SCOPED_TRACE(std::string(t.early_close));
    const std::pair<std::string_view, LoopbackFault> cases[] = {
        {t.header_malformed, LoopbackFault::malformed},
        {t.chunked_refused, LoopbackFault::length_required},
        {t.expectation_failed, LoopbackFault::expectation_failed},
        {t.header_invalid, LoopbackFault::unreadable},
        {t.body_too_large, LoopbackFault::unreadable},
        {t.early_close, LoopbackFault::unreadable},
        {t.missing_length, LoopbackFault::unreadable},
    };
    for (const auto& [text, kind] : cases) {
      if (!text.empty()) {
        EXPECT_EQ(support::loopback_fault_kind(*limits, text), kind) << text;
      }
    }
    EXPECT_EQ(support::loopback_fault_status(*limits, t.chunked_refused, "x"), "411 Length Required");
    EXPECT_EQ(support::loopback_fault_status(*limits, t.expectation_failed, "x"), "417 Expectation Failed");
    EXPECT_EQ(support::loopback_fault_status(*limits, t.header_malformed, "x"), "400 Bad Request");
    EXPECT_EQ(support::loopback_fault_status(*limits, t.early_close, "x"), "x");
  }
}

TEST(LoopbackRequestReader, HeaderNamesAndValues) {
  auto got = exchange(kMcp,
                      {"POST  /mcp/t   HTTP/1.1 extra\r\n Content-Type :  application/json  \r\nno colon here\r\n"
                       "X-Multi: a:b:c\r\nAccept: one\r\naccept: two\r\n\r\n"},
                      false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/mcp/t");
  const std::map<std::string, std::string> expected = {
      {"content-type", "application/json"},
      {"x-multi", "a:b:c"},
      {"accept", "two"},  // a header that may repeat: the later line
  };
  EXPECT_EQ(got->headers, expected);
}

TEST(LoopbackRequestReader, ContentLengthValues) {
  struct {
    std::string_view text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit is not a digit
  };
  for (const auto& c : cases) EXPECT_EQ(support::parse_content_length(c.text), c.value) << c.text;
}

// The heap in use as the allocator counts it: its blocks, size words included.
size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Holds every small block the allocator's per-thread cache had, so the
// blocks allocated meanwhile come from its heap, where they are counted.
class SmallBlocksTaken {
 public:
  SmallBlocksTaken() {
    // Blocks of 32 to 1040 bytes, size word included, eight of each size.
    blocks_.reserve(64 * 8);
    for (size_t block = 32; block <= 1040; block += 16)
      for (int i = 0; i < 8; ++i) blocks_.push_back(std::malloc(block - sizeof(size_t)));
  }
  ~SmallBlocksTaken() {
    for (void* block : blocks_) std::free(block);
  }
  SmallBlocksTaken(const SmallBlocksTaken&) = delete;
  SmallBlocksTaken& operator=(const SmallBlocksTaken&) = delete;

 private:
  std::vector<void*> blocks_;
};

// What a browser's form post of the sign-in result sends before its body,
// with the cookies other local sites set for 127.0.0.1.
std::string browser_callback_head(size_t body_size) {
  return fmt::format(
      "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nConnection: keep-alive\r\n"
      "Content-Length: {}\r\nCache-Control: max-age=0\r\nUpgrade-Insecure-Requests: 1\r\nOrigin: null\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\nCookie: {}\r\n\r\n",
      body_size, "session=" + std::string(3000, 's') + "; theme=dark; csrftoken=" + std::string(64, 'c'));
}

// What a request read so far holds is what the allocator gave it: the
// head's buffer until the head is admitted; then the parsed head (a node
// per header line) and the body so far, the head's bytes freed.
TEST(LoopbackRequestReader, HeldBytesAreWhatTheAllocatorGave) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator is not the one counted";
#endif
  const std::string tiny_lines = testing_support::many_line_head(
      "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 40000\r\n",
      10000);
  struct Case {
    const char* name;
    std::string sent;
    bool admitted;
  } cases[] = {
      {"ten thousand tiny lines", tiny_lines, true},
      {"a browser's head", browser_callback_head(40000), true},
      {"a browser's head and part of the body", browser_callback_head(40000) + std::string(10000, 'p'), true},
      {"a head still coming", tiny_lines.substr(0, 30000), false},
  };
  // Such heads are refused for their lines; the count holds whatever the head.
  LoopbackReadLimits many_lines = kLogin;
  many_lines.header_lines = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.sent.size(), kLogin.header_limit + 10000);
    support::LoopbackRequestReader reader(many_lines);
    // Free blocks merged, so none of the sizes measured lies in a list of
    // its own size, from which the cache would take more than asked.
    ::malloc_trim(0);
    SmallBlocksTaken taken;
    const size_t before = heap_in_use();
    for (size_t at = 0; at < c.sent.size(); at += reader.read_size())
      ASSERT_FALSE(reader.received(std::string_view(c.sent).substr(at, reader.read_size())));
    const size_t held = heap_in_use() - before;
    EXPECT_EQ(reader.admitted(), c.admitted);
    // Within what that cache still moves about: a few small blocks, more
    // after other tests in this process left their free blocks about.
    EXPECT_NEAR(static_cast<double>(reader.held_bytes()), static_cast<double>(held), 4096 + held / 50.0)
        << "counted " << reader.held_bytes() << ", allocated " << held;
  }
}

std::string read_until_closed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(LoopbackAnswer, HeadAndBodyForm) {
  {
    Connection c;
    support::write_http_response(c.server, "202 Accepted", "text/event-stream", "data: 1\n\n");
    c.close_server();
    EXPECT_EQ(read_until_closed(c.client),
              "HTTP/1.1 202 Accepted\r\nContent-Type: text/event-stream\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\ndata: 1\n\n");
  }
  {
    Connection c;
    support::write_json_response(c.server, "400 Bad Request", "{\"error\":\"无效\"}");
    c.close_server();
    EXPECT_EQ(read_until_closed(c.client),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 18\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"无效\"}");
  }
}

TEST(LoopbackAnswer, WritingToAClosedPeerIsAnErrorNotASignal) {
  Connection c;
  ::close(c.client);
  c.client = -1;
  const std::string big(1 << 20, 'x');
  // The first send may still be accepted; a later one meets the reset.
  support::Status status;
  for (int i = 0; i < 20 && status; ++i) status = support::write_all_to_socket(c.server, big);
  EXPECT_FALSE(status);
  // The fixed-form writers swallow the same failure.
  support::write_json_response(c.server, "200 OK", "{}");
}

TEST(LoopbackAnswer, AnswerSurvivesUnreadRequestBytes) {
  Connection c;
  // The reader refuses on the length alone and leaves the body unread.
  std::thread writer([&] {
    (void)support::write_all_to_socket(c.client, "POST / HTTP/1.1\r\nContent-Length: 262145\r\n\r\n" +
                                                     std::string(100000, 'b'));
  });
  auto got = support::read_loopback_request(c.server, kMcp);
  ASSERT_FALSE(got);
  support::write_json_response(c.server, "400 Bad Request", "{\"error\":\"invalid request\"}");
  support::close_loopback_connection(c.server);
  c.server = -1;
  std::string answer = read_until_closed(c.client);
  writer.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("{\"error\":\"invalid request\"}"));
}

// A peer that sends one byte at a time, `gap` apart, until the reader stops.
void trickle(int fd, const std::string& bytes, std::chrono::milliseconds gap, const std::atomic<bool>& stop) {
  for (char byte : bytes) {
    if (stop.load() || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(gap);
  }
}

TEST(LoopbackRequestDeadline, TheWholeRequestHasOneDeadline) {
  // Each byte comes well inside any per-read time-out; the request as a
  // whole still ends at the deadline, in the head and in the body alike.
  const LoopbackReadLimits limits = [] {
    LoopbackReadLimits l = kBridge;
    l.request_deadline = 400ms;
    return l;
  }();
  struct Case {
    const char* name;
    std::string sent_at_once;
    std::string trickled;
    std::string_view fault;
  } cases[] = {
      {"in the head", "", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n",
       "读取请求失败: "},
      {"in the body", "POST / HTTP/1.1\r\nContent-Length: 60\r\n\r\n", std::string(60, 'b'), "读取请求正文失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(support::write_all_to_socket(conn.client, c.sent_at_once));
    std::thread sender([&] { trickle(conn.client, c.trickled, 20ms, stop); });
    auto started = std::chrono::steady_clock::now();
    auto got = support::read_loopback_request(conn.server, limits);
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    sender.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.fault)) << got.error();
    EXPECT_EQ(got.error(), std::string(c.fault) + support::os_error_text(ETIMEDOUT));
    EXPECT_LT(took, 1200ms);  // the trickle alone would take over a second
  }
}

TEST(LoopbackRequestDeadline, AnEarlierEndWins) {
  Connection c;  // a peer that sends nothing
  auto started = std::chrono::steady_clock::now();
  auto got = support::read_loopback_request(c.server, support::kKnowledgeMcpLimits, {},
                                            std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the 30 s of the limits
}

TEST(LoopbackHeadCheck, ARefusedHeadLeavesTheBodyUnread) {
  // The peer announces the largest body and sends none of it: the reader
  // must not wait for a byte of it, nor refuse it for its size first.
  Connection c;
  ASSERT_TRUE(support::write_all_to_socket(
      c.client, "POST /x HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 8388608\r\n\r\nabc"));
  std::vector<std::string> seen;
  auto got = support::read_loopback_request(c.server, kBridge, [&](const LoopbackRequest& head) {
    seen.push_back(head.headers.at("authorization"));
    return false;
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->body_read);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(got->target, "/x");
  EXPECT_EQ(seen, std::vector<std::string>{"Bearer wrong"});

  // A head the check lets through goes on to its body as before.
  Connection d;
  ASSERT_TRUE(support::write_all_to_socket(d.client, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  auto passed = support::read_loopback_request(d.server, kBridge, [](const LoopbackRequest&) { return true; });
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_TRUE(passed->body_read);
  EXPECT_EQ(passed->body, "abc");
}

TEST(LoopbackHeadCheck, WebPageCallers) {
  struct Case {
    std::map<std::string, std::string> headers;
    bool loopback_host;
    bool web_page;
  } cases[] = {
      {{}, true, false},
      {{{"host", "127.0.0.1"}}, true, false},
      {{{"host", "127.0.0.1:8080"}}, true, false},
      {{{"host", "LocalHost:1"}}, true, false},
      {{{"host", "localhost"}}, true, false},
      {{{"host", "[::1]"}}, true, false},
      {{{"host", "[::1]:443"}}, true, false},
      {{{"host", "127.0.0.1"}, {"origin", "null"}}, true, true},
      {{{"host", "127.0.0.1"}, {"origin", "https://evil.example"}}, true, true},
      {{{"host", "evil.example"}}, false, true},
      {{{"host", "evil.example:1234"}}, false, true},
      {{{"host", "127.0.0.1.evil.example"}}, false, true},
      {{{"host", "localhost.evil.example:80"}}, false, true},
      {{{"host", "127.0.0.2"}}, false, true},
      {{{"host", "127.0.0.1:"}}, false, true},
      {{{"host", "127.0.0.1:80x"}}, false, true},
      {{{"host", "[::1"}}, false, true},
      {{{"host", "[::1]x"}}, false, true},
      {{{"host", ""}}, false, true},
  };
  for (const auto& c : cases) {
    LoopbackRequest head;
    head.headers = c.headers;
    std::string name = c.headers.contains("host") ? c.headers.at("host") : "(no host)";
    EXPECT_EQ(support::has_loopback_host(head), c.loopback_host) << name;
    EXPECT_EQ(support::is_from_web_page(head), c.web_page) << name;
  }
}

TEST(LoopbackAnswer, AWriteToAPeerThatStopsReadingEndsAtItsDeadline) {
  Connection c;
  const std::string big(1 << 20, 'x');
  auto started = std::chrono::steady_clock::now();
  support::Status status;
  // Loopback buffers take a few MiB; the peer never reads, so a write blocks.
  for (int i = 0; i < 64 && status; ++i)
    status = support::write_all_to_socket(c.server, big, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), support::os_error_text(ETIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(LoopbackAnswer, TheCloseDrainHasOneSecondInAll) {
  Connection c;
  std::atomic<bool> stop{false};
  // Each byte comes inside a second of the last, for four seconds.
  std::thread sender([&] { trickle(c.client, std::string(40, 'z'), 100ms, stop); });
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  support::close_loopback_connection(c.server);
  c.server = -1;
  auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
