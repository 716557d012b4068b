#include "knowledge/store_lock.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"
#include "support/lock_file.h"

namespace knowledge {
namespace {

constexpr const char* kStoreLockFile = "store.lock";
constexpr std::chrono::milliseconds kLockRetryPause{50};

struct HeldStore {
  dev_t device;
  ino_t inode;
  int depth;
  support::FileLock lock;
};

// The stores this thread holds, by the knowledge folder's identity (two
// paths may name one folder). A job takes and drops its locks on one thread.
thread_local std::vector<HeldStore> held_here;

HeldStore* held_store(dev_t device, ino_t inode) {
  for (auto& held : held_here)
    if (held.device == device && held.inode == inode) return &held;
  return nullptr;
}

std::string lock_failure(const std::string& detail) { return fmt::format("锁定本地知识库失败: {}", detail); }

}  // namespace

class StoreLockTaker {
 public:
  static support::Result<std::optional<StoreWriteLock>> take(const KnowledgeStore& store, support::LockWait wait) {
    auto folder = support::open_folder_beneath(store.root(), "", false);
    if (!folder) return support::fail(lock_failure(folder.error()));
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return support::fail(lock_failure(support::os_error_text(errno)));
    if (auto* held = held_store(st.st_dev, st.st_ino)) {
      ++held->depth;
      return StoreWriteLock(st.st_dev, st.st_ino);
    }
    auto taken = support::take_file_lock(folder->get(), kStoreLockFile, wait);
    if (!taken) return support::fail(lock_failure(taken.error()));
    if (auto* other = std::get_if<support::LockHeld>(&*taken)) {
      if (other->other_user) return support::fail(lock_failure("另一个用户的进程正在写入知识库"));
      return std::nullopt;
    }
    held_here.push_back(HeldStore{st.st_dev, st.st_ino, 1, std::move(std::get<support::FileLock>(*taken))});
    return StoreWriteLock(st.st_dev, st.st_ino);
  }
};

StoreWriteLock::~StoreWriteLock() {
  if (!held_) return;
  auto* held = held_store(device_, inode_);
  if (held && --held->depth == 0)
    std::erase_if(held_here, [&](const HeldStore& h) { return h.device == device_ && h.inode == inode_; });
}

support::Result<StoreWriteLock> lock_store_for_writing(const KnowledgeStore& store, std::chrono::milliseconds wait) {
  // Tried again and again rather than waited for in the kernel, so that a
  // holder that never ends (or a job that runs long) costs a bounded wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto taken = TRY(StoreLockTaker::take(store, support::LockWait::No));
    if (taken) return std::move(*taken);
    if (std::chrono::steady_clock::now() >= deadline)
      return support::fail(lock_failure(std::string(kStoreLockTimeoutText)));
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

support::Result<std::optional<StoreWriteLock>> try_lock_store_for_writing(const KnowledgeStore& store) {
  return StoreLockTaker::take(store, support::LockWait::No);
}

bool holds_store_lock(const KnowledgeStore& store) {
  struct stat st {};
  return ::stat(store.root().c_str(), &st) == 0 && held_store(st.st_dev, st.st_ino) != nullptr;
}

}  // namespace knowledge
