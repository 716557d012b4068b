#pragma once
#include <string>

namespace config {

// The usage-statistics events endpoint. A deployment (or a test pointing at a
// loopback fake) may replace it with TAVO_TELEMETRY_ENDPOINT.
std::string telemetry_endpoint();

}  // namespace config
