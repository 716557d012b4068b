/*
 * Builds requests with the subsystem's client settings and headers, sends them with the body
 * capped, and turns answers into results. call_gateway_service adds the status checks on top of
 * send_gateway_request. read_gateway_body then gives the body, or the read or size failure.
 */
#include "gateway_bridge/gateway_http.h"

#include <fmt/format.h>

#include "telemetry/telemetry.h"

namespace gateway_bridge {

support::HttpRequest gateway_http_client(std::string method, std::string url,
                                         std::optional<std::chrono::milliseconds> total_timeout) {
  support::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.user_agent = std::string(telemetry::kTelemetryUserAgent);
  request.connect_timeout_ms = kGatewayConnectTimeoutMs;
  // A given time-out is passed as its millisecond count. Without one, the total time-out is 30000
  // ms.
  request.total_timeout_ms = total_timeout ? static_cast<long>(total_timeout->count()) : kGatewayDefaultTimeoutMs;
  // Each relayed answer's first byte should not wait for a new connection.
  request.reuse_connection = true;
  return request;
}

void with_bearer_auth(support::HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
}

void with_budget_header(support::HttpRequest& request, std::string_view text) {
  request.headers.emplace_back(std::string(kBudgetHeader), std::string(text));
}

support::Result<GatewayAnswer> send_gateway_request(support::HttpRequest request) {
  return support::http_request_bounded(std::move(request), kGatewayBodyLimit);
}

support::Result<std::string> read_gateway_body(const GatewayAnswer& answer) {
  if (answer.read_error) return support::fail(fmt::format("读取 Tavo Gateway 响应失败: {}", *answer.read_error));
  if (answer.too_large) return support::fail("Tavo Gateway 响应过大");
  return answer.body;
}

support::Result<GatewayAnswer> call_gateway_service(support::HttpRequest request, std::string_view failed) {
  auto answer = send_gateway_request(std::move(request));
  // `failed` is used as a runtime format string, and its placeholder receives the transport's
  // error text.
  if (!answer) return support::fail(fmt::format(fmt::runtime(failed), answer.error()));
  long status = answer->head.status;
  // Tested before the 2xx range, so a 401 gets its own sign-in message instead of `failed`.
  if (status == 401) return support::fail("Tavo Gateway 登录已失效，请重新登录");
  if (status < 200 || status > 299) return support::fail(fmt::format(fmt::runtime(failed), answer->head.status_error()));
  return answer;
}

std::optional<std::string> gateway_request_id(const support::HttpResponse& head) {
  auto id = head.header("x-request-id");
  // The id is dropped if it is absent, empty, longer than 200 bytes or not a valid header value.
  // For example, a 201-byte id is dropped.
  if (!id || id->empty() || id->size() > 200 || !support::is_valid_header_value(*id)) return std::nullopt;
  return id;
}

}  // namespace gateway_bridge
