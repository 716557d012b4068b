/*
 * Defines the three process-wide supervision flags, each starting false.
 */
#include "zel_server/flags.h"

namespace zel_server {

std::atomic<bool> app_quitting{false};
std::atomic<bool> zel_restart_requested{false};
std::atomic<bool> zel_supervisor_running{false};

}  // namespace zel_server
