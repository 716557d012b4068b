#pragma once
// Requests to the gateway service and to the loopback bridge: the client
// settings, the header conventions and the bounded reading of an answer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// An answer whose body was read through the cap: at most one byte more than
// the limit is kept, and the transfer stops there.
struct GatewayAnswer {
  support::HttpResponse head;  // status, reason and headers; its body is unused
  std::string body;
  bool too_large = false;
  std::optional<std::string> read_error;  // the body broke off after the head arrived
};

// Sends the request. The error is the transport's text when no answer head arrived.
[[nodiscard]] support::Result<GatewayAnswer> send_gateway_request(support::HttpRequest request);

// The whole body, or "读取 Tavo Gateway 响应失败: {}" / "Tavo Gateway 响应过大".
[[nodiscard]] support::Result<std::string> read_gateway_body(const GatewayAnswer& answer);

// The answer's x-request-id when it is 1 to 200 bytes of tabs and visible ASCII.
std::optional<std::string> gateway_request_id(const support::HttpResponse& head);

}  // namespace gateway_bridge
