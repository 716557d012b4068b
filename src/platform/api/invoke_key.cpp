/*
 * Makes the per-run invoke key as Z85 text of random bytes, and compares a presented key without
 * stopping at the first difference.
 */
#include "platform/api/invoke_key.h"

#include <cstdint>

#include "support/random.h"

namespace platform {

std::string z85_encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Each 4 bytes, taken big-endian, become 5 base-85 digits, most significant first; any trailing
  // bytes short of 4 are dropped.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                 uint32_t{bytes[i + 3]};
    char block[5];
    for (int j = 4; j >= 0; --j) {
      block[j] = kAlphabet[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::string make_invoke_key() {
  unsigned char raw[16];
  support::random_bytes(raw, sizeof raw);
  return z85_encode(raw);
}

bool invoke_key_matches(std::string_view expected, std::string_view given) {
  // An empty expected key matches nothing; only a length mismatch returns early.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

}  // namespace platform
