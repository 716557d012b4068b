/*
 * Captures and rechecks which account a media operation belongs to, and derives keys that do not
 * carry the user id. require_media_account records the login generation before reading the stored
 * user id, then rechecks both at once, so a change between the two reads already fails. Later
 * steps call ensure_same_account again before using a result.
 */
#include "gateway_media/account_scope.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/stored_session.h"

namespace gateway_media {

std::optional<std::string> stored_session_user_id(platform::App& app) {
  auto session = account::load_stored_session(app);
  if (!session) return std::nullopt;
  return session->user.id;
}

support::Result<AccountScope> require_media_account(platform::App& app) {
  uint64_t generation = account::account_state(app).generation.load();
  auto user_id = stored_session_user_id(app);
  if (!user_id) return support::fail(std::string(kNotSignedInText));
  AccountScope scope{std::move(*user_id), generation};
  TRY(ensure_same_account(scope, app));
  return scope;
}

support::Status ensure_same_account(const AccountScope& scope, platform::App& app) {
  if (account::account_state(app).generation.load() != scope.generation)
    return support::fail(std::string(kAccountChangedText));
  auto user_id = stored_session_user_id(app);
  if (!user_id || *user_id != scope.user_id) return support::fail(std::string(kAccountChangedText));
  return {};
}

std::string user_digest(std::string_view user_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Each byte is written as two hex digits, high nibble first, so the 32-byte SHA-256 digest
  // becomes 64 characters; e.g. byte 0xa3 gives "a3".
  EVP_Digest(user_id.data(), user_id.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string media_session_key(const AccountScope& scope) {
  return fmt::format("{}:{}", user_digest(scope.user_id), scope.generation);
}

}  // namespace gateway_media
