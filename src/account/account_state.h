#pragma once
// The account's managed state: one token refresh at a time, the login
// generation, the short-lived access token and the sign-in-pending flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class App;
}

namespace account {

// How long a cached access token is handed out, from the moment it was cached.
inline constexpr std::chrono::seconds kAccessTokenLifetime{240};

struct CachedAccessToken {
  std::string value;
  std::chrono::steady_clock::time_point expires_at;
};

class AccountState {
 public:
  // Held for the whole of one token refresh, network exchange included.
  std::mutex refresh_lock;

  // Advanced by a sign-in, a refresh refused for the stored token and a
  // sign-out; every account operation that saw an older value drops its result.
  std::atomic<uint64_t> generation{0};

  // Set by an atomic swap when a sign-in starts, so two cannot both start.
  std::atomic<bool> login_pending{false};

  // Serialises every change of who is signed in (the generation step with
  // the session file and the token slot that go with it), so that a sign-out
  // is never undone by a refresh or a sign-in that checked the generation
  // just before it. Held for file work only, never across the network.
  std::mutex commit_lock;

  void cache_token(std::string value, std::chrono::steady_clock::time_point now);
  void clear_token();
  // The cached token while `now` is strictly before its expiry.
  std::optional<std::string> valid_token(std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex token_mutex_;
  std::optional<CachedAccessToken> token_;
};

// The registered state. Start-up registers it before anything can ask; a
// lookup without it is a programming error and ends the process.
AccountState& account_state(platform::App& app);

// Replaces the token slot with the token, valid for 240 s from now.
void cache_access_token(platform::App& app, std::string token);
void clear_access_token(platform::App& app);

}  // namespace account
