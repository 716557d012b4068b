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

#include "account/stored_session.h"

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

  // The sign-in under way, 0 when none. Each sign-in takes a fresh number by
  // one compare-and-swap, so two cannot both start, and a callback server
  // that outlives its sign-in never ends the next one's.
  std::atomic<uint64_t> login_ticket{0};
  bool login_pending() const { return login_ticket.load() != 0; }
  // A fresh ticket, or 0 when a sign-in is already under way.
  uint64_t begin_login();
  // Clears the pending state only while it still belongs to this sign-in.
  void end_login(uint64_t ticket);

  // A pending sign-in whose page no browser opened keeps the text that gives
  // its whole address, for each later sign-in request while it is pending;
  // a text for a sign-in no longer pending is dropped.
  void keep_address_text(uint64_t ticket, std::string text);
  // That text while its sign-in is the one pending.
  std::optional<std::string> pending_address_text() const;

  // Serialises every change of who is signed in (the generation step with
  // the session file and the token slot that go with it), so that a sign-out
  // is never undone by a refresh or a sign-in that checked the generation
  // just before it. Held for file work only, never across the network.
  std::mutex commit_lock;

  // A rotated session that the account service sent but that could not be
  // saved (a full disk): for the rest of the run it stands in for the file
  // while `generation` still holds its value, and later calls save it again.
  // Under commit_lock.
  struct UnsavedSession {
    StoredSession session;
    uint64_t generation = 0;
  };
  std::optional<UnsavedSession> unsaved_session;

  void cache_token(std::string value, std::chrono::steady_clock::time_point now);
  void clear_token();
  // The cached token while `now` is strictly before its expiry.
  std::optional<std::string> valid_token(std::chrono::steady_clock::time_point now) const;

 private:
  std::atomic<uint64_t> last_ticket_{0};
  mutable std::mutex address_mutex_;
  uint64_t address_ticket_ = 0;
  std::string address_text_;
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
