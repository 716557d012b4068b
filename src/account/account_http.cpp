#include "account/account_http.h"

#include "config/services.h"
#include "telemetry/telemetry.h"

namespace account {

support::Result<support::HttpResponse> account_post(std::string_view path, std::string json_body,
                                                    std::optional<std::string> bearer) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = config::account_service_origin() + std::string(path);
  request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) {
    // A token with a line break would end the header and start one of its own.
    std::string value = "Bearer " + *bearer;
    if (support::is_valid_header_value(value))
      request.headers.emplace_back("Authorization", std::move(value));
    else
      request.build_error = "invalid value for header `Authorization`";
  }
  request.body = std::move(json_body);
  request.connect_timeout_ms = kAccountConnectTimeoutMs;
  request.total_timeout_ms = kAccountTotalTimeoutMs;
  request.user_agent = std::string(telemetry::kTelemetryUserAgent);
  return support::http_request(request);
}

}  // namespace account
