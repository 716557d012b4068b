// The bridge on loopback in front of a fake gateway: the key, the routes,
// the session errors, the upstream mapping and the relayed streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "bridge_fixture.h"
#include "support/descriptor_starvation.h"
#include "support/fake_http_service.h"
#include "support/http_client.h"
#include "support/loopback_server.h"

namespace {

using bridge_testing::BridgeFixture;
using bridge_testing::HttpReply;
using Reply = testing_support::FakeChatUpstream::Reply;
using nlohmann::json;

// Gives "code message" from the error object, or a marker plus the raw body when the body is not
// an object with an error, so a failed expectation shows what came back.
std::string error_of(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "(no error object) " + reply.body;
  return body["error"]["code"].get<std::string>() + " " + body["error"]["message"].get<std::string>();
}

// Every case is answered by the bridge itself: the fake upstream must see no request and no wallet
// refresh may run. The second case shows the key is checked before the route, since an unknown
// path without the key gets 401, not 404. The third sends the right key with the scheme spelled
// "bearer", which is still refused.
TEST_F(BridgeFixture, RefusesBeforeCallingUpstream) {
  std::string chat = std::string(kBase) + "/chat/completions";
  std::string models = std::string(kBase) + "/models";
  std::string good = R"({"model":"plain-1"})";
  struct Case {
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {raw_request("GET", models, "", "", false), 401, "invalid_local_auth Tavo Gateway 本机授权无效"},
      {raw_request("GET", "/elsewhere", "", "Authorization: bearer x\r\n", false), 401,
       "invalid_local_auth Tavo Gateway 本机授权无效"},
      {raw_request("GET", models, "", "Authorization: " + key_header().replace(0, 1, "b") + "\r\n", false), 401,
       "invalid_local_auth Tavo Gateway 本机授权无效"},
      {raw_request("GET", chat, ""), 404, "not_found Tavo Gateway 本机路由不存在"},
      {raw_request("POST", models, good), 404, "not_found Tavo Gateway 本机路由不存在"},
      {raw_request("GET", models + "?x=1", ""), 404, "not_found Tavo Gateway 本机路由不存在"},
      // The key is public: a path without the token is refused on its head,
      // before a byte of the body it announces.
      {raw_request("POST", "/gateway/other/v1/chat/completions", "", "Content-Length: 8388608\r\n"), 404,
       "not_found Tavo Gateway 本机路由不存在"},
      {raw_request("POST", chat, "", "Transfer-Encoding: chunked\r\n"), 411,
       "gateway_bridge_error 本机桥接不接受分块请求正文"},
      {raw_request("POST", chat, good, "Transfer-Encoding: chunked\r\n"), 400, "gateway_bridge_error 请求头格式无效"},
      {raw_request("POST", chat, good, "Authorization: Bearer other\r\n"), 400, "gateway_bridge_error 请求头格式无效"},
      {raw_request("POST", chat, good, "Content-Length: +0\r\n"), 400, "gateway_bridge_error 请求头格式无效"},
      {raw_request("POST", chat, "", "Content-Length: 99999999999999999999\r\n"), 400,
       "gateway_bridge_error 请求头格式无效"},
      {raw_request("POST", chat, "", "Expect: 100-continue, x\r\nContent-Length: 2\r\n"), 417,
       "gateway_bridge_error 本机桥接无法满足 Expect 请求头"},
      {raw_request("POST", chat, "{"), 502, "gateway_bridge_error Tavo Gateway 请求不是有效 JSON"},
      {raw_request("POST", chat, "[]"), 502, "gateway_bridge_error Tavo Gateway 请求必须是对象"},
      {raw_request("POST", chat, "{}"), 502, "gateway_bridge_error Tavo Gateway 请求缺少模型"},
      {raw_request("POST", chat, R"({"model":"gone"})"), 502, "gateway_bridge_error Tavo Gateway 模型不可用"},
      {raw_request("POST", chat, R"({"model":"plain-1","m":[{"image_url":"u"}]})"), 502,
       "gateway_bridge_error 此 Tavo Gateway 模型不支持图片输入"},
      {raw_request("POST", chat, good, "x-tavo-knowledge-timeout-ms: 0\r\n"), 502,
       "gateway_bridge_error 知识分析时间预算无效"},
      {raw_request("POST", chat, good, "x-tavo-knowledge-timeout-ms: 1.5\r\n"), 502,
       "gateway_bridge_error 知识分析时间预算无效"},
  };
  // Each case goes on its own connection; the raw request is printed when a case fails.
  for (const auto& c : cases) {
    HttpReply reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(error_of(reply), c.error) << c.request;
  }
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_EQ(*wallet_refreshes_, 0);
}

TEST_F(BridgeFixture, OversizedBodyIsRefused) {
  // 8,388,608 bytes of spaces is the largest body still read in full: it gets the same error as
  // the body "{" earlier, while one byte more gets a different, size error.
  std::string limit(8'388'608, ' ');
  HttpReply read = chat(limit);
  EXPECT_EQ(error_of(read), "gateway_bridge_error Tavo Gateway 请求不是有效 JSON");
  HttpReply over = chat(limit + " ");
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(error_of(over), "gateway_bridge_error 请求正文过大");
}

// Depth 3 gives "[[[]]]": depth opening brackets, then as many closing ones.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 60,000 levels in a tool schema are refused before any upstream call. After the 512-level request
// below goes through, deep upstream answers are tried: one the bridge must turn into a stream
// gives 502, while an error answer comes back byte for byte with its status. A last plain request
// shows the bridge still answers.
TEST_F(BridgeFixture, DeepJsonIsRefusedFromTheClientAndFromUpstreamAndTheBridgeGoesOn) {
  const std::string deep_tools =
      R"({"model":"plain-1","tools":[{"type":"function","function":{"name":"f","parameters":)" +
      nested_arrays(60'000) + "}}]}";
  HttpReply refused = chat(deep_tools);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(error_of(refused), "gateway_bridge_error Tavo Gateway 请求不是有效 JSON");
  EXPECT_TRUE(upstream_.requests().empty());

  // 512 levels in all are still a request.
  reply_ = [](const auto&) { return Reply{200, "application/json", "", R"({"id":"c","choices":[]})"}; };
  // The outer object plus 511 arrays make 512 levels, one request and one upstream call.
  EXPECT_EQ(chat(R"({"model":"plain-1","x":)" + nested_arrays(511) + "}").status, 200);
  EXPECT_EQ(upstream_.requests().size(), 1u);

  struct Case {
    const char* name;
    int upstream_status;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // A plain answer turned into a stream is parsed; the converter would recurse.
      {"answer converted to a stream", 200, R"({"model":"plain-1","stream":true})", 502},
      // An error answer is read for its code, then relayed unchanged.
      {"error answer", 429, R"({"model":"plain-1"})", 429},
  };
  // 100,000 levels, 200,000 bytes.
  const std::string deep_answer = nested_arrays(100'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference; the reply is built during chat, while c is still alive.
    reply_ = [&](const auto&) { return Reply{c.upstream_status, "application/json", "", deep_answer}; };
    HttpReply reply = chat(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 502) EXPECT_EQ(error_of(reply), "gateway_bridge_error Gateway 非流式响应格式无效");
    else EXPECT_EQ(reply.body, deep_answer);
  }

  // A normal answer after the deep ones shows no earlier failure stopped the bridge.
  reply_ = [](const auto&) { return Reply{200, "application/json", "", R"({"id":"c","choices":[]})"}; };
  EXPECT_EQ(chat(R"({"model":"plain-1"})").body, R"({"id":"c","choices":[]})");
}

// Each id gets a prefix and the catalogue's order; keys come out sorted, so "data" comes before
// "object".
TEST_F(BridgeFixture, ListsTheSessionModels) {
  HttpReply reply = send(raw_request("GET", std::string(kBase) + "/models", ""));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"data":[{"id":"tavo-gateway:plain-1","object":"model","owned_by":"tavo-gateway"},)"
            R"({"id":"tavo-gateway:full-1","object":"model","owned_by":"tavo-gateway"}],"object":"list"})");
}

// Each of the first four session texts maps to the same 401 login-expired error, while any other
// text is passed on as a 502 bridge error. Both routes must answer with exactly one status line,
// and none of them reaches upstream.
TEST_F(BridgeFixture, SessionErrorsAreSignInAnswersOrBridgeErrors) {
  struct Case {
    const char* session_error;
    int status;
    std::string error;
  } cases[] = {
      {"尚未登录", 401, "tavo_gateway_login_expired Tavo Gateway 登录已失效，请重新登录"},
      {"登录状态已失效，请重新登录", 401, "tavo_gateway_login_expired Tavo Gateway 登录已失效，请重新登录"},
      {"登录状态已更新，请重试", 401, "tavo_gateway_login_expired Tavo Gateway 登录已失效，请重新登录"},
      {"Tavo Gateway 登录已失效，请重新登录", 401, "tavo_gateway_login_expired Tavo Gateway 登录已失效，请重新登录"},
      {"Tavo Gateway 暂时无法连接", 502, "gateway_bridge_error Tavo Gateway 暂时无法连接"},
  };
  for (const auto& c : cases) {
    session_error_ = c.session_error;
    for (const HttpReply& reply : {send(raw_request("GET", std::string(kBase) + "/models", "")),
                                   chat(R"({"model":"plain-1"})")}) {
      EXPECT_EQ(reply.status, c.status) << c.session_error;
      EXPECT_EQ(error_of(reply), c.error) << c.session_error;
      EXPECT_EQ(reply.status_lines, 1);
    }
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

// The prefixed model id is stripped, "tools" is left out, "stream":false is added and keys are
// sorted in the body sent upstream. The unforced token-1 is used, and the upstream's request id
// goes both into the reply head and into the session state. One wallet refresh follows a success.
TEST_F(BridgeFixture, PlainCompletionIsRelayedWithItsRequestId) {
  reply_ = [](const auto&) { return Reply{200, "application/json", "req-7", R"({"id":"c","choices":[]})"}; };
  HttpReply reply = chat(R"({"model":"tavo-gateway:plain-1","tools":[1],"messages":[]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":"c","choices":[]})");
  EXPECT_NE(reply.head.find("X-Request-ID: req-7\r\n"), std::string::npos);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  auto sent = upstream_.requests()[0];
  EXPECT_EQ(sent.target, "/gateway/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent.body, R"({"messages":[],"model":"plain-1","stream":false})");
  EXPECT_EQ(gateway_bridge::gateway_session_state(app_).session->last_request_id, "req-7");
  EXPECT_EQ(wallet_refreshes_reaching(1), 1);
}

// Only balance_exhausted at 429 and wallet_unavailable at 503 are rewritten, with a message, the
// upstream request id and a type added. The same codes at another status, other codes and non-JSON
// bodies are relayed unchanged. Content-Type is always application/json, even though the upstream
// said text/plain, and errors trigger no wallet refresh.
TEST_F(BridgeFixture, UpstreamErrorsAreMappedOrRelayed) {
  struct Case {
    int upstream_status;
    std::string upstream_body;
    int status;
    std::string body;
  } cases[] = {
      {429, R"({"error":{"code":"balance_exhausted"}})", 429,
       R"({"error":{"code":"balance_exhausted","message":"Tavo Gateway 余额不足","request_id":"up-1","type":"tavo_gateway_error"}})"},
      {503, R"({"error":{"code":"wallet_unavailable"}})", 503,
       R"({"error":{"code":"wallet_unavailable","message":"Gateway 账本暂时不可用，请稍后重试","request_id":"up-1","type":"tavo_gateway_error"}})"},
      {429, R"({"error":{"code":"rate_limited"}})", 429, R"({"error":{"code":"rate_limited"}})"},
      {503, R"({"error":{"code":"balance_exhausted"}})", 503, R"({"error":{"code":"balance_exhausted"}})"},
      {500, "not json", 500, "not json"},
  };
  for (const auto& c : cases) {
    reply_ = [&](const auto&) { return Reply{c.upstream_status, "text/plain", "up-1", c.upstream_body}; };
    HttpReply reply = chat(R"({"model":"plain-1"})");
    EXPECT_EQ(reply.status, c.status) << c.upstream_body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("X-Request-ID: up-1\r\n"), std::string::npos);
  }
  EXPECT_EQ(*wallet_refreshes_, 0);
}

// An upstream 401 makes the bridge ask for a forced session, token-2 here, and retry once. The
// second chat starts again from token-1, gets 401 on both tries and gives up: forced_ reaches 2
// and the upstream has seen 4 requests, two per chat.
TEST_F(BridgeFixture, OneForcedExchangeAfterAnUpstream401) {
  reply_ = [](const testing_support::FakeChatUpstream::Request& r) {
    if (r.header("Authorization") == "Bearer token-1") return Reply{401, "application/json", "first", "{}"};
    return Reply{200, "application/json", "second", R"({"ok":1})"};
  };
  HttpReply renewed = chat(R"({"model":"plain-1"})");
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body, R"({"ok":1})");
  EXPECT_EQ(forced_, 1);
  EXPECT_EQ(gateway_bridge::gateway_session_state(app_).session->last_request_id, "second");

  reply_ = [](const auto&) { return Reply{401, "application/json", "again", "{}"}; };
  HttpReply refused = chat(R"({"model":"plain-1"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"tavo_gateway_login_expired","message":"Tavo Gateway 登录已失效，请重新登录",)"
            R"("request_id":"again","type":"tavo_gateway_error"}})");
  EXPECT_EQ(forced_, 2);
  EXPECT_EQ(upstream_.requests().size(), 4u);
}

TEST_F(BridgeFixture, StreamIsRelayedEventByEvent) {
  reply_ = [](const auto&) {
    // The upstream's 201 reaches the client as 200, and the charset is dropped from the content
    // type.
    Reply r{201, "text/event-stream; charset=utf-8", "s-1"};
    r.events = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"};
    r.hold_before = 2;
    return r;
  };
  int fd = bridge_testing::connect_to(port_);
  std::string request = raw_request("POST", std::string(kBase) + "/chat/completions",
                                    R"({"model":"full-1","stream":true})");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The first event arrives while the upstream still holds the second.
  std::string raw;
  char buf[4096];
  // The read stops as soon as the first event is seen; the assertion fails if the bridge closes
  // the connection or the 20 s time-out hits first.
  while (raw.find("{\"n\":1}") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << raw;
    raw.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(raw.find("{\"n\":2}"), std::string::npos);
  // Releasing lets the held events out and ends the stream, so read_to_end returns.
  upstream_.release();
  raw += bridge_testing::read_to_end(fd);
  ::close(fd);
  HttpReply reply = bridge_testing::parse_reply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");
  EXPECT_NE(reply.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(reply.head.find("X-Request-ID: s-1\r\n"), std::string::npos);
  EXPECT_EQ(gateway_bridge::gateway_session_state(app_).session->last_request_id, "s-1");
  EXPECT_EQ(wallet_refreshes_reaching(1), 1);
}

// Seventy keyed streams whose upstream went quiet after the first event do
// not hold every serving thread: a keyed model list is answered meanwhile.
TEST_F(BridgeFixture, HeldStreamsLeaveRoomForOtherKeyedRequests) {
  // The bridge's share of descriptors scales with the limit: at a desktop's
  // usual 1024 it holds all of these.
  if (support::loopback_connection_share() < 72) GTEST_SKIP() << "descriptor limit too low";
  reply_ = [](const auto&) {
    Reply r{200, "text/event-stream", "s-1"};
    r.events = {"data: {\"n\":1}\n\n", "data: [DONE]\n\n"};
    r.hold_before = 2;  // quiet until released (or 20 s)
    return r;
  };
  const std::string request = raw_request("POST", std::string(kBase) + "/chat/completions",
                                          R"({"model":"full-1","stream":true})");
  std::vector<int> streams;
  for (int i = 0; i < 70; ++i) {
    int fd = bridge_testing::connect_to(port_);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    streams.push_back(fd);
  }
  // Waits up to 1000 × 10 ms until all 70 requests reach the upstream, so every stream is being
  // served when the model list is asked for.
  for (int i = 0; i < 1000 && upstream_.requests().size() < streams.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(upstream_.requests().size(), streams.size());
  const auto asked = std::chrono::steady_clock::now();
  HttpReply models = send(raw_request("GET", std::string(kBase) + "/models", ""));
  EXPECT_EQ(models.status, 200);
  // Well before the held streams' upstream lets go.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  upstream_.release();
  // After the release, each held stream must still end with its last chunk.
  for (int fd : streams) {
    HttpReply reply = bridge_testing::parse_reply(bridge_testing::read_to_end(fd));
    EXPECT_TRUE(reply.complete);
    ::close(fd);
  }
}

// With no descriptor left for the upstream call, the bridge says so: the
// gateway is not named as unreachable.
TEST_F(BridgeFixture, ADescriptorShortageIsNotTheGatewayBeingDown) {
#ifdef __SANITIZE_ADDRESS__
  // The starved call starts threads whose types the first call may not have
  // met, and the sanitizers' type check needs a descriptor for each new one.
  GTEST_SKIP() << "the sanitizers' type check cannot run without descriptors: plain build only";
#endif
  // The request is handed to service_.serve directly over a socket pair, skipping the listener;
  // closing pair[0] after serving lets read_to_end on pair[1] see the end.
  support::LoopbackRequest request{"POST", std::string(kBase) + "/chat/completions", {}, R"({"model":"plain-1"})"};
  auto answer = [&](bool starved) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (starved)
      testing_support::without_descriptors([&] { service_.serve(pair[0], request); });
    else
      service_.serve(pair[0], request);
    ::close(pair[0]);
    HttpReply reply = bridge_testing::parse_reply(bridge_testing::read_to_end(pair[1]));
    ::close(pair[1]);
    return reply;
  };
  // With descriptors the same call goes through. The sanitizers' type check
  // opens a file the first time it meets a type: it meets them here.
  EXPECT_EQ(answer(false).status, 200);
  // Its side of that call closes after its answer is sent: closed later, it
  // would free a descriptor for the starved call.
  upstream_.wait_idle();
  // The starved call must add no upstream request to this count.
  const size_t sent = upstream_.requests().size();
  HttpReply reply = answer(true);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "gateway_bridge_error " + std::string(support::kDescriptorShortageText));
  EXPECT_EQ(upstream_.requests().size(), sent);
}

// One entry per thread in /proc/self/task and one per open descriptor in /proc/self/fd; the
// iterator's own descriptor is counted in every reading alike.
size_t entries_in(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// True once `done` holds, polled for up to 20 s.
bool eventually(const std::function<bool()>& done) {
  // 2000 × 10 ms is 20 s, and a last check follows the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The refresh hook makes a real HTTP call to a wallet endpoint that holds its answers. After 60
// successful chats, only one refresh may be in flight, with one more queued; releasing the wallet
// lets exactly that second one run, so the endpoint's count and the refresh counter both end at 2,
// while threads and descriptors stay near their starting numbers.
TEST_F(BridgeFixture, ABurstOfAnswersWithASlowWalletRunsOneRefreshAtATime) {
  // The wallet endpoint holds every answer until released, as a slow one would.
  testing_support::FakeHttpService wallet;
  wallet.answer("GET", "/wallet", {200, "{}", {}});
  wallet.hold("GET", "/wallet");
  services_.refresh_wallet = [count = wallet_refreshes_, url = wallet.origin() + "/wallet"](platform::App&) {
    ++*count;
    support::HttpRequest request;
    request.url = url;
    (void)support::http_request(request);
  };
  reply_ = [](const auto&) { return Reply{200, "application/json", "", R"({"choices":[]})"}; };
  const size_t threads = entries_in("/proc/self/task");
  const size_t descriptors = entries_in("/proc/self/fd");

  constexpr int kBurst = 60;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(chat(R"({"model":"plain-1"})").status, 200) << i;
  ASSERT_TRUE(wallet.wait_for_requests("/wallet", 1));
  // Once the bridge has finished all 60 requests, every refresh request of the burst has been
  // made.
  ASSERT_TRUE(eventually([&] { return finished_.load() == kBurst; }));
  // One refresh waits on the wallet; the rest of the burst asked for one more.
  // Beside it: its connection and the wallet's end of it, and the upstream
  // connections the shared cache keeps (a few when answers overlapped on a
  // loaded machine), each with the fake's end of it. A thread per answer
  // would be 60 more threads and 120 more descriptors.
  constexpr size_t kThreadMargin = 8;
  constexpr size_t kDescriptorMargin = 16;
  EXPECT_EQ(wallet.count("/wallet"), 1u);
  EXPECT_TRUE(eventually([&] {
    return entries_in("/proc/self/task") <= threads + kThreadMargin &&
           entries_in("/proc/self/fd") <= descriptors + kDescriptorMargin;
  })) << entries_in("/proc/self/task") << " threads, " << entries_in("/proc/self/fd") << " descriptors";
  EXPECT_EQ(wallet.count("/wallet"), 1u);

  wallet.release_all();
  ASSERT_TRUE(wallet.wait_for_requests("/wallet", 2));
  EXPECT_TRUE(eventually([&] {
    return entries_in("/proc/self/task") <= threads + kThreadMargin &&
           entries_in("/proc/self/fd") <= descriptors + kDescriptorMargin;
  }));
  // The 100 ms wait gives a third refresh, if one had been started, time to show up in the counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(wallet.count("/wallet"), 2u);
  EXPECT_EQ(*wallet_refreshes_, 2);
}

// The upstream cuts the connection after one event: the client gets that event with no last chunk
// and no second status line, and a broken stream triggers no refresh; the 50 ms wait gives a
// detached refresh time to show.
TEST_F(BridgeFixture, BrokenStreamEndsWithoutASecondStatusLine) {
  reply_ = [](const auto&) {
    Reply r{200, "text/event-stream"};
    r.events = {"data: {\"n\":1}\n\n"};
    r.cut_after_events = true;
    return r;
  };
  HttpReply reply = chat(R"({"model":"full-1","stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.status_lines, 1);
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(reply.body, "data: {\"n\":1}\n\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*wallet_refreshes_, 0);
}

// A stream request for a model without streaming is sent upstream as "stream":false without
// stream_options. The answer becomes chunks: a content delta, a finish delta, then a chunk with no
// choices for include_usage, with usage null since the answer had none, and "[DONE]". No
// X-Request-ID is sent, because the upstream gave an empty one.
TEST_F(BridgeFixture, StreamOfANonStreamingModelIsConverted) {
  reply_ = [](const auto&) {
    return Reply{200, "application/json", "",
                 R"({"id":"c","created":1,"model":"plain-1","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"};
  };
  HttpReply reply = chat(R"({"model":"plain-1","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(reply.head.find("X-Request-ID"), std::string::npos);
  EXPECT_EQ(upstream_.requests().at(0).body, R"({"model":"plain-1","stream":false})");
  EXPECT_EQ(reply.body,
            R"(data: {"choices":[{"delta":{"content":"hi"},"finish_reason":null,"index":0}],"created":1,"id":"c","model":"plain-1","object":"chat.completion.chunk","usage":null})"
            "\n\n"
            R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1,"id":"c","model":"plain-1","object":"chat.completion.chunk","usage":null})"
            "\n\n"
            R"(data: {"choices":[],"created":1,"id":"c","model":"plain-1","object":"chat.completion.chunk","usage":null})"
            "\n\ndata: [DONE]\n\n");
  EXPECT_EQ(wallet_refreshes_reaching(1), 1);
}

TEST_F(BridgeFixture, UnreachableUpstreamAndSpentBudget) {
  reply_ = [](const auto&) {
    Reply r;
    r.delay = std::chrono::milliseconds(400);
    return r;
  };
  // The budget "+100" is accepted here, unlike the Content-Length "+0"; 100 ms run out before the
  // 400 ms answer, and this gives the same error as the unreachable upstream below.
  HttpReply late = chat(R"({"model":"plain-1"})", "x-tavo-knowledge-timeout-ms: +100\r\n");
  EXPECT_EQ(error_of(late), "gateway_bridge_error Tavo Gateway 暂时无法连接，请稍后重试");

  gateway_bridge::BridgeServices original = services_;
  // The wrapper keeps the fixture's session but points its base at loopback port 1, where the
  // connection is expected to fail.
  services_.ensure_session = [&](platform::App& app, bool force) {
    auto session = original.ensure_session(app, force);
    if (session) session->api_base = "http://127.0.0.1:1/v1";
    return session;
  };
  HttpReply refused = chat(R"({"model":"plain-1"})");
  EXPECT_EQ(error_of(refused), "gateway_bridge_error Tavo Gateway 暂时无法连接，请稍后重试");
}

// A client that holds the bridge must not hold it long: one that stops
// reading a stream meets its budget; one that leaves ends the upstream
// transfer while the upstream is still silent.
TEST_F(BridgeFixture, AStalledOrGoneClientReleasesTheBridge) {
  // "never reads" gets 400 events of 32 KiB, about 13 MB, which fills the loopback buffers so the
  // bridge's sends block until its 1500 ms budget ends them. "leaves" closes after 200 ms while
  // the upstream is still silent. Either way finished_ must rise within 160 × 50 ms, 8 s.
  struct Case {
    const char* name;
    bool client_leaves;  // else it stays connected and never reads
  } cases[] = {{"never reads", false}, {"leaves", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int finished_before = finished_.load();
    reply_ = [&c](const auto&) {
      Reply r{200, "text/event-stream"};
      if (c.client_leaves) {
        r.events = {"data: {}\n\n"};
        r.hold_before = 1;  // silent for up to 20 s after the head
      } else {
        // Far more than the loopback buffers hold.
        r.events.assign(400, "data: " + std::string(32768, 'x') + "\n\n");
      }
      return r;
    };
    int fd = bridge_testing::connect_to(port_);
    // The budget only for the reader: the one that leaves must not wait for it.
    std::string request = raw_request("POST", std::string(kBase) + "/chat/completions",
                                      R"({"model":"full-1","stream":true})",
                                      c.client_leaves ? "" : "x-tavo-knowledge-timeout-ms: 1500\r\n");
    // The request must go out in full before the client stalls or leaves.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    if (c.client_leaves) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    }
    // Well before the upstream's hold, the silence limit or the send time-out.
    for (int i = 0; i < 160 && finished_.load() == finished_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(finished_.load(), finished_before + 1);
    // The stalled reader then finds a 200 head but no last chunk, because the bridge gave up
    // mid-stream.
    if (!c.client_leaves) {
      HttpReply reply = bridge_testing::parse_reply(bridge_testing::read_to_end(fd));
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.complete);
      ::close(fd);
    }
  }
  // Neither cut stream may trigger a wallet refresh.
  EXPECT_EQ(*wallet_refreshes_, 0);
}

}  // namespace
