#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace zel_server {

// Tunables of a start attempt. Tests shorten the waits and move the port.
struct HarnessOptions {
  uint16_t preferred_port = 43127;  // 0: always let the harness choose
  std::chrono::milliseconds ready_timeout{120'000};
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds sign_in_timeout{10'000};
  // The harness's guard; empty: the one beside the running program.
  std::filesystem::path guard_program{};
};

// The defaults, with TAVO_ZEL_PREFERRED_PORT and TAVO_ZEL_READY_TIMEOUT_MS
// applied (read once), unless set_harness_options replaced them.
HarnessOptions harness_options();
void set_harness_options(const HarnessOptions& options);

}  // namespace zel_server
