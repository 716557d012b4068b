#pragma once
// What every media operation shares for the whole run: the keys of
// operations in flight, the wallet cache and the task-file lock.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

// The balance of one billing project as the gateway reports it.
struct Wallet {
  std::optional<uint64_t> available_usd_micros;  // none: not limited by the gateway's wallet
  std::string currency;

  bool operator==(const Wallet&) const = default;
};

// A set of operation keys behind its own mutex.
struct KeySet {
  std::mutex mutex;
  std::set<std::string> keys;

  bool contains(const std::string& key) {
    std::lock_guard lock(mutex);
    return keys.count(key) > 0;
  }
};

struct MediaState {
  KeySet submissions_in_flight;  // user ids
  KeySet queries_in_flight;      // "{user id}:{task id}"
  std::mutex wallet_mutex;
  std::map<std::string, Wallet> wallet_cache;  // "{session key}:{project id}"
  std::mutex task_file_lock;                   // held while a task file is read or rewritten
  // Runs after a new submission's record is on disk, before the last account
  // check ahead of sending: where tests change the account. Empty otherwise.
  std::function<void()> after_submission_stored;

  void put_wallet(const std::string& key, Wallet wallet);
  void drop_wallet(const std::string& key);
  void clear_wallets();
};

// The registered state; start-up registers it before any caller runs.
MediaState& media_state(platform::App& app);

// Holds one key of an in-flight set and removes it when dropped.
class MediaOperationGuard {
 public:
  MediaOperationGuard(KeySet& set, std::string key) : set_(&set), key_(std::move(key)) {}
  MediaOperationGuard(MediaOperationGuard&& other) noexcept : set_(other.set_), key_(std::move(other.key_)) {
    other.set_ = nullptr;
  }
  MediaOperationGuard(const MediaOperationGuard&) = delete;
  MediaOperationGuard& operator=(const MediaOperationGuard&) = delete;
  MediaOperationGuard& operator=(MediaOperationGuard&&) = delete;
  ~MediaOperationGuard();

 private:
  KeySet* set_;
  std::string key_;
};

inline constexpr std::string_view kOperationInFlightText = "该操作已在进行，请勿重复提交";

// Fails with the in-flight text when the key is already there.
[[nodiscard]] support::Result<MediaOperationGuard> begin_media_operation(KeySet& set, std::string key);

}  // namespace gateway_media
