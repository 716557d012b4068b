#include "config/services.h"

#include <cstdlib>

namespace config {
namespace {
constexpr const char* kDefaultTelemetryEndpoint = "https://stats.tavowork.com/api/v1/events";
}

std::string telemetry_endpoint() {
  const char* overridden = std::getenv("TAVO_TELEMETRY_ENDPOINT");
  if (overridden && *overridden) return overridden;
  return kDefaultTelemetryEndpoint;
}

}  // namespace config
