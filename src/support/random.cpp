/*
 * Fills buffers from the kernel's getrandom call until every byte has arrived, and builds random
 * version-4 UUIDs from sixteen such bytes as lowercase hex.
 */
#include "support/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace support {

void random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // getrandom may return fewer bytes than asked for, so the loop advances past them and asks
    // again for the rest.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: cannot read the entropy source\n", stderr);
      std::abort();
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string uuid_v4_hex() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version nibble to 4 and, on the next line, the top variant bits to binary 10, as
  // version-4 UUIDs require.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

}  // namespace support
