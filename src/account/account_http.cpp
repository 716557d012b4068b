/*
 * Builds one JSON POST to the account service and passes it to the bounded HTTP request. An
 * oversized or partly read answer is turned into a failure.
 */
#include "account/account_http.h"

#include "config/services.h"
#include "support/http_bounded.h"
#include "telemetry/telemetry.h"

namespace account {

support::Result<support::HttpResponse> account_post(std::string_view path, std::string json_body,
                                                    std::optional<std::string> bearer) {
  support::HttpRequest request;
  request.method = "POST";
  // The origin has no trailing '/', so the path supplies its own leading '/'.
  request.url = config::account_service_origin() + std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = std::move(json_body);
  request.connect_timeout_ms = kAccountConnectTimeoutMs;
  request.total_timeout_ms = kAccountTotalTimeoutMs;
  request.user_agent = std::string(telemetry::kTelemetryUserAgent);
  // Transport failures come back unchanged; any HTTP status counts as an answer.
  auto answer = TRY(support::http_request_bounded(std::move(request), kAccountAnswerLimit));
  if (answer.too_large) return support::fail(std::string(kAccountAnswerTooLargeText));
  if (answer.read_error) return support::fail(std::move(*answer.read_error));
  // The bounded result holds head and body apart; the body is moved into the head so the caller
  // gets one response.
  answer.head.body = std::move(answer.body);
  return std::move(answer.head);
}

}  // namespace account
