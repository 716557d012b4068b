#pragma once
#include <string>

namespace zel_server {

// The bearer key that the loopback gateway bridge requires and that the
// harness receives as TAVO_GATEWAY_LOCAL_API_KEY. TAVO_LOCAL_BRIDGE_KEY
// overrides the default; read once. Never log it.
const std::string& local_bridge_key();

}  // namespace zel_server
