#pragma once
// The per-run invoke key that the page bridge presents with every command.
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Z85 text of the bytes; the length must be a multiple of 4.
std::string z85_encode(std::span<const unsigned char> bytes);

// 16 fresh bytes from the entropy source, Z85-encoded to 20 characters.
std::string make_invoke_key();

// Compares without stopping at the first difference.
bool invoke_key_matches(std::string_view expected, std::string_view given);

}  // namespace platform
