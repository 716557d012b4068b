#pragma once
// Minisign signatures (Ed25519), checked with libsodium: the legacy form
// ("Ed", signs the file itself) and the prehashed form ("ED", signs the
// BLAKE2b-512 digest of the file). The global signature covers the file
// signature followed by the trusted comment, so that comment cannot be
// changed without the secret key.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace app_updates {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Standard base64 without line breaks; outer ASCII white space is ignored.
[[nodiscard]] support::Result<std::string> decode_base64(std::string_view text);

// The two-line public-key file: "untrusted comment: ..." and the key line.
[[nodiscard]] support::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The same file, written as base64 (the form of the configuration).
[[nodiscard]] support::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);

// Checks the .minisig file text against the message; returns the trusted
// comment (the text after "trusted comment: ") once everything verifies.
[[nodiscard]] support::Result<std::string> verify_minisign(const MinisignPublicKey& key,
                                                           std::string_view signature_file_text,
                                                           std::string_view message);

// Fills the buffer with the next piece of the message; 0 at its end.
using MessageReader = std::function<support::Result<size_t>(std::span<char> buffer)>;

// The same for a message too large to hold: a prehashed signature is checked
// as the message streams by; only a legacy one needs it whole in memory.
[[nodiscard]] support::Result<std::string> verify_minisign_stream(const MinisignPublicKey& key,
                                                                  std::string_view signature_file_text,
                                                                  const MessageReader& read);

}  // namespace app_updates
