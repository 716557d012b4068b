#include "config/services.h"

#include <cstdlib>
#include <string_view>

namespace config {
namespace {
constexpr const char* kDefaultTelemetryEndpoint = "https://stats.tavowork.com/api/v1/events";
constexpr const char* kDefaultAccountOrigin = "https://account.tavowork.com";
constexpr const char* kDefaultGatewayOrigin = "https://gateway.tavowork.com";

// Plain http only to this machine: tokens must not cross a network in the clear.
bool is_allowed_origin(std::string_view origin) {
  if (origin.starts_with("https://")) return origin.size() > 8;
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == loopback) return true;
    if (origin.starts_with(loopback) && origin[loopback.size()] == ':') return true;
  }
  return false;
}

// The variable's origin without trailing '/', or the default when it is unset
// or not an allowed origin.
std::string origin_setting(const char* variable, const char* fallback) {
  const char* overridden = std::getenv(variable);
  if (!overridden) return fallback;
  std::string origin = overridden;
  while (origin.ends_with('/')) origin.pop_back();
  if (!is_allowed_origin(origin)) return fallback;
  return origin;
}

}  // namespace

std::string telemetry_endpoint() {
  const char* overridden = std::getenv("TAVO_TELEMETRY_ENDPOINT");
  if (overridden && *overridden) return overridden;
  return kDefaultTelemetryEndpoint;
}

std::string account_service_origin() { return origin_setting("TAVO_ACCOUNT_ORIGIN", kDefaultAccountOrigin); }

std::string gateway_service_origin() { return origin_setting("TAVO_GATEWAY_ORIGIN", kDefaultGatewayOrigin); }

}  // namespace config
