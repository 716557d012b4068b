/*
 * Reads the loopback bridge key from the environment once, on first use, with a built-in default
 * when unset or empty.
 */
#include "zel_server/bridge_key.h"

#include <cstdlib>

namespace zel_server {

const std::string& local_bridge_key() {
  static const std::string key = [] {
    const char* value = std::getenv("TAVO_LOCAL_BRIDGE_KEY");
    if (value && *value) return std::string(value);
    return std::string("loopkey-hatch");
  }();
  return key;
}

}  // namespace zel_server
