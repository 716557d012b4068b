/*
 * No-op start and stop: both calls return at once without effect.
 */
#include "zel_server/control.h"

namespace zel_server {

void request_harness_start(platform::App&) {}
void stop_harness_server(platform::App&) {}

}  // namespace zel_server
