#pragma once
// The lock every write and every sweep of the knowledge store holds, across
// processes: a file lock on "store.lock" in the knowledge folder, so nothing
// one process wrote is swept or overwritten by another. Reads never take it.
//
// Order: the busy lock first (never waits), then this one, then the catalog's
// load lock; nothing waits for this lock while holding the load lock. A
// thread that holds it may take it again (a catalog upgrade inside a write).
#include <chrono>
#include <optional>
#include <utility>

#include <sys/types.h>

#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge {

class StoreWriteLock {
 public:
  StoreWriteLock(StoreWriteLock&& other) noexcept
      : device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, false)) {}
  StoreWriteLock& operator=(StoreWriteLock&&) = delete;
  ~StoreWriteLock();

 private:
  friend class StoreLockTaker;
  StoreWriteLock(dev_t device, ino_t inode) : device_(device), inode_(inode) {}

  dev_t device_;
  ino_t inode_;
  bool held_ = true;
};

// How long a write waits for another process's job on the same store before
// it fails with kStoreLockTimeoutText.
inline constexpr std::chrono::seconds kStoreLockWait{60};
inline constexpr std::string_view kStoreLockTimeoutText = "另一个进程正在写入知识库，请稍后再试";

// Waits until no other process or thread writes the store, at most `wait`.
[[nodiscard]] support::Result<StoreWriteLock> lock_store_for_writing(
    const KnowledgeStore& store, std::chrono::milliseconds wait = kStoreLockWait);

// Without waiting: none while another process or thread writes the store.
[[nodiscard]] support::Result<std::optional<StoreWriteLock>> try_lock_store_for_writing(const KnowledgeStore& store);

// Whether this thread holds the store's lock.
bool holds_store_lock(const KnowledgeStore& store);

}  // namespace knowledge
