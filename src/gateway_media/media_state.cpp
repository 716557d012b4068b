/*
 * Keeps the wallet cache behind its mutex and gets the shared media state from the app. It also
 * ties each in-flight key to the life of a guard, so the key leaves its set when the guard is
 * destroyed.
 */
#include "gateway_media/media_state.h"

#include <cstdio>
#include <cstdlib>

#include "platform/api/app.h"

namespace gateway_media {

void MediaState::put_wallet(const std::string& key, Wallet wallet) {
  std::lock_guard lock(wallet_mutex);
  wallet_cache[key] = std::move(wallet);
}

void MediaState::drop_wallet(const std::string& key) {
  std::lock_guard lock(wallet_mutex);
  wallet_cache.erase(key);
}

void MediaState::clear_wallets() {
  std::lock_guard lock(wallet_mutex);
  wallet_cache.clear();
}

MediaState& media_state(platform::App& app) {
  auto state = app.states().get<MediaState>();
  // A missing state means start-up ran out of order, so the process stops instead of returning a
  // null reference.
  if (!state) {
    std::fputs("fatal: media state used before start-up registered it\n", stderr);
    std::abort();
  }
  return *state;
}

MediaOperationGuard::~MediaOperationGuard() {
  // A moved-from guard has a null set and removes nothing.
  if (!set_) return;
  std::lock_guard lock(set_->mutex);
  set_->keys.erase(key_);
}

support::Result<MediaOperationGuard> begin_media_operation(KeySet& set, std::string key) {
  {
    // The insert both tests for and claims the key under one lock, so of two racing callers
    // exactly one gets the guard.
    std::lock_guard lock(set.mutex);
    if (!set.keys.insert(key).second) return support::fail(std::string(kOperationInFlightText));
  }
  return MediaOperationGuard(set, std::move(key));
}

}  // namespace gateway_media
