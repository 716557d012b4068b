#pragma once
#include <unistd.h>

#include <cstdint>

#include "support/loopback.h"

namespace testing_support {

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline uint16_t free_loopback_port() {
  auto fd = support::bind_loopback_listener();
  if (!fd) return 0;
  auto port = support::local_port(*fd);
  ::close(*fd);
  return port ? *port : 0;
}

}  // namespace testing_support
