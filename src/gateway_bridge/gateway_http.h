#pragma once
// Requests to the gateway service and to the loopback bridge: the client
// settings, the header conventions and the bounded reading of an answer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/http_bounded.h"
#include "support/http_client.h"
#include "support/result.h"

namespace gateway_bridge {

inline constexpr long kGatewayConnectTimeoutMs = 6000;
inline constexpr long kGatewayDefaultTimeoutMs = 30000;
// The most of an answer's body that is kept: 32 MiB.
inline constexpr size_t kGatewayBodyLimit = 33'554'432;
inline constexpr std::string_view kBudgetHeader = "x-tavo-knowledge-timeout-ms";

// A request with this subsystem's client settings: its user agent, 6 s to
// connect and the given total time-out (30 s when none is given).
support::HttpRequest gateway_http_client(std::string method, std::string url,
                                         std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// "Authorization: Bearer {token}". A token that cannot be a header value
// fails the request when it is sent; no header gets the token's line breaks.
void with_bearer_auth(support::HttpRequest& request, std::string_view token);
// The bridge's time budget header; an invalid value fails the request when sent.
void with_budget_header(support::HttpRequest& request, std::string_view text);

// An answer whose body was read through the 32 MiB cap.
using GatewayAnswer = support::BoundedAnswer;

// Sends the request. The error is the transport's text when no answer head arrived.
[[nodiscard]] support::Result<GatewayAnswer> send_gateway_request(support::HttpRequest request);

// The whole body, or "读取 Tavo Gateway 响应失败: {}" / "Tavo Gateway 响应过大".
[[nodiscard]] support::Result<std::string> read_gateway_body(const GatewayAnswer& answer);

// One call to the gateway service on the account's behalf: a transport
// failure or a status outside 2xx is `failed` ("...: {}") with the client's
// text, and 401 is "Tavo Gateway 登录已失效，请重新登录".
[[nodiscard]] support::Result<GatewayAnswer> call_gateway_service(support::HttpRequest request,
                                                                  std::string_view failed);

// The answer's body read through the cap and parsed; either failure is
// `unreadable` ("...: {}") with the reader's text.
template <typename Parse>
auto parse_gateway_body(const GatewayAnswer& answer, Parse parse, std::string_view unreadable)
    -> decltype(parse(std::string_view{})) {
  auto body = read_gateway_body(answer);
  decltype(parse(std::string_view{})) parsed = body ? parse(*body) : support::fail(std::move(body.error()));
  if (!parsed) return support::fail(fmt::format(fmt::runtime(unreadable), parsed.error()));
  return parsed;
}

// The answer's x-request-id when it is 1 to 200 bytes of tabs and visible ASCII.
std::optional<std::string> gateway_request_id(const support::HttpResponse& head);

}  // namespace gateway_bridge
