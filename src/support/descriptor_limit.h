#pragma once
// The program's limit on open descriptors. A desktop session hands every
// program a soft limit of 1024 under a far higher hard one; the loopback
// servers size their shares from the soft limit, so the program raises it
// at start, as servers do. Its children get back the limit it inherited: a
// program written for the usual limit (one that selects on its descriptors,
// or closes every one up to the limit) runs as it would anywhere else.
#include <sys/resource.h>

namespace support {

// The most the soft limit is raised to.
inline constexpr rlim_t kDescriptorLimitCeiling = 16384;

// Raises the soft limit towards the hard one, up to the ceiling, never
// lowering it. Called once, before any thread starts.
void raise_descriptor_limit();

// Puts the inherited soft limit back in this process, when the raise above
// changed it (a child before its exec, or the program before it replaces
// itself). Async-signal-safe: run between fork and exec.
void restore_inherited_descriptor_limit();

}  // namespace support
