/*
 * Implements the sign-in ticket, the pending sign-in's address text and the cached access token,
 * each guarded by its own atomic or mutex. It also implements the lookup of the registered state
 * and two token helpers that go through that lookup.
 */
#include "account/account_state.h"

#include <cstdlib>

#include "platform/api/app.h"
#include "support/console.h"

namespace account {

uint64_t AccountState::begin_login() {
  // fetch_add returns the old value, so tickets start at 1 and 0 stays free to mean no sign-in. A
  // number is used up even when the swap below fails.
  uint64_t ticket = last_ticket_.fetch_add(1) + 1;
  uint64_t none = 0;
  // The swap succeeds only from 0. With ticket 5 pending, a new call takes 6, the swap finds 5 and
  // the call returns 0.
  return login_ticket.compare_exchange_strong(none, ticket) ? ticket : 0;
}

void AccountState::end_login(uint64_t ticket) {
  uint64_t mine = ticket;
  // A compare-and-swap rather than a store: if a later sign-in's number is now held, the swap
  // fails and that sign-in stays pending.
  login_ticket.compare_exchange_strong(mine, 0);
}

void AccountState::keep_address_text(uint64_t ticket, std::string text) {
  std::lock_guard lock(address_mutex_);
  // An opener that fails late may outlive its sign-in: the next one's text stays.
  if (ticket == 0 || ticket != login_ticket.load()) return;
  address_ticket_ = ticket;
  address_text_ = std::move(text);
}

std::optional<std::string> AccountState::pending_address_text() const {
  std::lock_guard lock(address_mutex_);
  // The text counts only while its ticket is the pending one. After end_login or a new sign-in,
  // the stored text is no longer returned.
  if (address_ticket_ == 0 || address_ticket_ != login_ticket.load()) return std::nullopt;
  return address_text_;
}

void AccountState::cache_token(std::string value, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(token_mutex_);
  // Expiry counts from the caller's now: 240 s after caching.
  token_ = CachedAccessToken{std::move(value), now + kAccessTokenLifetime};
}

void AccountState::clear_token() {
  std::lock_guard lock(token_mutex_);
  token_.reset();
}

std::optional<std::string> AccountState::valid_token(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(token_mutex_);
  if (token_ && now < token_->expires_at) return token_->value;
  return std::nullopt;
}

AccountState& account_state(platform::App& app) {
  auto state = app.states().get<AccountState>();
  // A missing state aborts after a stderr line instead of returning, so every caller can take a
  // plain reference.
  if (!state) {
    support::write_stderr_line("fatal: the account state was never registered");
    std::abort();
  }
  return *state;
}

void cache_access_token(platform::App& app, std::string token) {
  account_state(app).cache_token(std::move(token), std::chrono::steady_clock::now());
}

void clear_access_token(platform::App& app) { account_state(app).clear_token(); }

}  // namespace account
