/*
 * Parses minisign public keys and .minisig files with libsodium and checks a message against them,
 * held whole or read piece by piece. read_signature splits the signature file into its four lines,
 * decodes both signature lines, picks the legacy or prehashed form from the algorithm bytes and
 * refuses a key id other than the key's. check_signature then verifies the Ed25519 signature over
 * the signed bytes and the global signature over that signature plus the trusted comment. The two
 * public verify functions differ only in how they get the signed bytes: the message itself, or its
 * BLAKE2b-512 digest.
 */
#include "app_updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace app_updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// call_once lets concurrent first callers run sodium_init exactly once; a failed init aborts the
// process instead of returning an error. Every libsodium use here comes after this, through
// decode_base64 or read_signature.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Only the ends are stripped; white space inside the text stays, and the decode below then refuses
// it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines without their "\n" or "\r\n"; one final line break is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a "\n" the last piece is a line; "a\nb\n" gives two lines, but "a\n\n" gives "a" and
    // an empty third-party-free second line "".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

support::Result<std::string> decode_base64(std::string_view text) {
  init_sodium();
  text = trim_ascii(text);
  // Room for the decoded bytes: each 4 characters give at most 3 bytes, plus 3 spare; a
  // 56-character key line gets 45 bytes, above the 42 a key needs.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // A null end pointer makes libsodium refuse anything that is not base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return support::fail("invalid base64");
  out.resize(len);
  return out;
}

support::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // Exactly two lines: a second trailing line break adds an empty line and fails this test.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return support::fail("invalid minisign public key: expected a comment line and a key line");
  auto raw = decode_base64(lines[1]);
  if (!raw) return support::fail("invalid minisign public key: the key line is not base64");
  // The decoded key is 2 algorithm bytes "Ed", an 8-byte key id and the 32-byte Ed25519 key,
  // copied out at offsets 2 and 10 below.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return support::fail("invalid minisign public key: not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The configuration holds the whole two-line key file in base64, so it is decoded twice: here to
// the file text, then its key line inside the parser.
support::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto file = decode_base64(base64_text);
  if (!file) return support::fail("invalid minisign public key: not base64");
  return parse_minisign_public_key(*file);
}

namespace {

// A .minisig file, read and matched to the key; the message not yet checked.
struct Signature {
  // Set from the algorithm bytes: true for "ED", where the digest rather than the message was
  // signed.
  bool prehashed = false;
  // 74 bytes: 2 algorithm bytes, the 8-byte key id, then the 64-byte signature that signature()
  // points at.
  std::string line;    // algorithm, key id, signature
  std::string global;  // over the signature and the trusted comment
  std::string trusted;

  const unsigned char* signature() const { return reinterpret_cast<const unsigned char*>(line.data() + 10); }
};

support::Result<Signature> read_signature(const MinisignPublicKey& key, std::string_view signature_file_text) {
  init_sodium();
  auto lines = split_lines(signature_file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return support::fail("invalid signature: expected four lines (two comments, two signatures)");
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 74) return support::fail("invalid signature: malformed signature line");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return support::fail("invalid signature: malformed trusted-comment signature");

  Signature out;
  std::string_view algorithm(sig->data(), 2);
  // Any algorithm other than these two is refused before the key id is looked at.
  if (algorithm == "Ed") {
    out.prehashed = false;
  } else if (algorithm == "ED") {
    out.prehashed = true;
  } else {
    return support::fail("invalid signature: unknown signature algorithm");
  }
  // Comparing the key id before any crypto gives a signature made with another key its own message
  // rather than a mismatch.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return support::fail("the signature was made with another key than the release key");
  out.line = std::move(*sig);
  out.global = std::move(*global);
  // Kept as read, without trimming, since the global signature covers these exact bytes.
  out.trusted = std::string(lines[2].substr(kTrusted.size()));
  return out;
}

// Checks the signature over what was signed (the message, or its digest),
// then the trusted comment; returns that comment.
support::Result<std::string> check_signature(const MinisignPublicKey& key, const Signature& sig,
                                             std::string_view signed_bytes) {
  if (crypto_sign_verify_detached(sig.signature(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.key.data()) != 0)
    return support::fail("the signature does not match the package");
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // without its prefix and without a separator.
  std::string covered(sig.line.data() + 10, 64);
  covered.append(sig.trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    return support::fail("the signature's trusted comment does not verify");
  return sig.trusted;
}

// Wraps the 64-byte digest as text so check_signature takes either form of signed bytes.
std::string_view digest_view(const unsigned char (&digest)[crypto_generichash_BYTES_MAX]) {
  return std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

support::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file_text,
                                             std::string_view message) {
  auto sig = TRY(read_signature(key, signature_file_text));
  if (!sig.prehashed) return check_signature(key, sig, message);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  return check_signature(key, sig, digest_view(digest));
}

support::Result<std::string> verify_minisign_stream(const MinisignPublicKey& key, std::string_view signature_file_text,
                                                    const MessageReader& read) {
  auto sig = TRY(read_signature(key, signature_file_text));
  // 64 KiB pieces; a reader error ends verification through TRY, and a read of 0 ends the message.
  std::vector<char> buffer(1 << 16);
  std::string whole;  // only for a legacy signature
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (true) {
    size_t n = TRY(read(std::span<char>(buffer)));
    if (n == 0) break;
    if (sig.prehashed)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
    else
      whole.append(buffer.data(), n);
  }
  // A legacy signature is checked over the whole message gathered in memory; the hash state stays
  // unused.
  if (!sig.prehashed) return check_signature(key, sig, whole);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return check_signature(key, sig, digest_view(digest));
}

}  // namespace app_updates
