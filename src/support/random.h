#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace support {

// Bytes from the operating system's entropy source; aborts if it cannot be read.
void random_bytes(void* out, size_t len);

// A random version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string uuid_v4_hex();

}  // namespace support
