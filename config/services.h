#pragma once
#include <string>

namespace config {

// The usage-statistics events endpoint. A deployment (or a test pointing at a
// loopback fake) may replace it with TAVO_TELEMETRY_ENDPOINT.
std::string telemetry_endpoint();

// The account service's origin (scheme and host, no path, no trailing slash):
// its login and console pages, token refresh and device registration lie
// under it, and the login callback trusts only it. TAVO_ACCOUNT_ORIGIN
// replaces it with another https origin, or a plain-http loopback one for tests.
std::string account_service_origin();

// The gateway service's origin: the session exchange and the wallet lie
// under it, and the exchanged API base must be it followed by "/v1".
// TAVO_GATEWAY_ORIGIN replaces it under the same rule as the account origin.
std::string gateway_service_origin();

}  // namespace config
