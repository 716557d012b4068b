/*
 * Raises the open-descriptor soft limit once and remembers the soft value it replaced, so that
 * restore can put that value back, for instance between fork and exec.
 */
#include "support/descriptor_limit.h"

#include <algorithm>

namespace support {

namespace {

// Written once before any thread starts; only read after.
rlim_t inherited_soft = 0;

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? kDescriptorLimitCeiling : std::min(limit.rlim_max, kDescriptorLimitCeiling);
  if (wanted <= limit.rlim_cur) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  // Only a raise that took effect is recorded; while inherited_soft is still zero, restore does
  // nothing.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) inherited_soft = before;
}

void restore_inherited_descriptor_limit() {
  if (inherited_soft == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? inherited_soft : std::min(inherited_soft, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace support
