/*
 * Keeps one process-wide copy of the harness options behind a mutex. The first read builds it from
 * the environment, and set_harness_options replaces it whole, so after that the environment is not
 * read again.
 */
#include "zel_server/options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace zel_server {
namespace {

std::optional<uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  // A sign, trailing text or overflow rejects the value: "80x" or "-1" gives none.
  if (ec != std::errc() || *end != '\0') return std::nullopt;
  return value;
}

HarnessOptions from_environment() {
  HarnessOptions options;
  // A port such as 70000 is ignored and the default kept; 0 is accepted.
  if (auto port = env_number("TAVO_ZEL_PREFERRED_PORT"); port && *port <= 65535)
    options.preferred_port = static_cast<uint16_t>(*port);
  if (auto ms = env_number("TAVO_ZEL_READY_TIMEOUT_MS"); ms && *ms > 0)
    options.ready_timeout = std::chrono::milliseconds(*ms);
  return options;
}

std::mutex mutex;
std::optional<HarnessOptions> current;

}  // namespace

HarnessOptions harness_options() {
  std::lock_guard lock(mutex);
  if (!current) current = from_environment();
  return *current;
}

void set_harness_options(const HarnessOptions& options) {
  std::lock_guard lock(mutex);
  current = options;
}

}  // namespace zel_server
