// Request conventions of the gateway and the bridge: bounded bodies, header
// values that cannot add headers, and the request id.
#include <gtest/gtest.h>

#include "gateway_bridge/gateway_http.h"
#include "support/fake_http_service.h"

namespace {

using gateway_bridge::kGatewayBodyLimit;

// The same limit decides both cases: a body of exactly the limit is read whole, and one more byte
// is refused. Sending and reading are separate steps, so the status is already known before the
// body check.
TEST(GatewayHttp, TheBodyIsReadUpToThirtyTwoMebibytes) {
  testing_support::FakeHttpService service;
  service.answer("GET", "/exact", {200, std::string(kGatewayBodyLimit, 'a'), {}});
  service.answer("GET", "/over", {500, std::string(kGatewayBodyLimit + 1, 'a'), {}});

  auto exact = gateway_bridge::send_gateway_request(gateway_bridge::gateway_http_client("GET", service.origin() + "/exact"));
  ASSERT_TRUE(exact) << exact.error();
  auto body = gateway_bridge::read_gateway_body(*exact);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), kGatewayBodyLimit);

  // One byte more: the status is still known, the body is refused.
  auto over = gateway_bridge::send_gateway_request(gateway_bridge::gateway_http_client("GET", service.origin() + "/over"));
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->head.status, 500);
  auto refused = gateway_bridge::read_gateway_body(*over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tavo Gateway 响应过大");
}

TEST(GatewayHttp, HeaderValuesThatCouldAddHeadersFailTheRequestUnsent) {
  testing_support::FakeHttpService service;
  service.answer("POST", "/chat/completions", {200, "{}", {}});

  auto request = gateway_bridge::gateway_http_client("POST", service.origin() + "/chat/completions");
  // The token is sent after "Bearer ", and the budget goes in its own header, both unchanged.
  gateway_bridge::with_bearer_auth(request, "loopkey-hatch");
  gateway_bridge::with_budget_header(request, "1500");
  auto sent = gateway_bridge::send_gateway_request(request);
  ASSERT_TRUE(sent) << sent.error();
  auto seen = service.requests("/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer loopkey-hatch");
  EXPECT_EQ(seen[0].header("x-tavo-knowledge-timeout-ms"), "1500");

  // Each value contains CR, LF or DEL and is tried in both headers. Every one of these six sends
  // must fail.
  for (const char* bad : {"1500\r\nx-injected: 1", "15\n00", "\x7f"}) {
    auto budget = gateway_bridge::gateway_http_client("POST", service.origin() + "/chat/completions");
    gateway_bridge::with_budget_header(budget, bad);
    EXPECT_FALSE(gateway_bridge::send_gateway_request(budget));
    auto bearer = gateway_bridge::gateway_http_client("POST", service.origin() + "/chat/completions");
    gateway_bridge::with_bearer_auth(bearer, bad);
    EXPECT_FALSE(gateway_bridge::send_gateway_request(bearer));
  }
  // The count is still the single valid request, so the failing sends were refused before anything
  // reached the service.
  EXPECT_EQ(service.count("/chat/completions"), 1u);
}

// An id is kept when it has 1 to 200 bytes of printable ASCII, tab and space included. An id of
// 201 bytes, an empty one, one with non-ASCII bytes, or a missing header gives nullopt.
TEST(GatewayHttp, RequestIdTable) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> id;
  } cases[] = {
      {"req-1", "req-1"},
      {"a\tb c~", "a\tb c~"},
      {std::string(200, 'r'), std::string(200, 'r')},
      {std::string(201, 'r'), std::nullopt},
      {"", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    support::HttpResponse head;
    if (c.header) head.headers.emplace_back("X-Request-Id", *c.header);
    EXPECT_EQ(gateway_bridge::gateway_request_id(head), c.id) << c.header.value_or("(none)");
  }
}

}  // namespace
