#pragma once
// An exclusive lock on a file in a folder of our own, held across processes
// (flock) until the holder goes or its process ends, however it ends. A lock
// file that is not this user's own regular file (a link, another user's file
// as a start under sudo leaves, a folder) is replaced, never followed, unless
// some process holds a lock on it.
#include <string>
#include <variant>

#include "support/files.h"
#include "support/result.h"

namespace support {

class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Another process holds the lock. `other_user`: on a file of another user,
// which this process can neither wait for nor replace.
struct LockHeld {
  bool other_user = false;
};

enum class LockWait { No, Yes };

// Takes the lock on `name` in the open folder, creating the file (0600) when
// missing. With LockWait::Yes it waits for a holder of this user; it never
// waits for one of another user.
[[nodiscard]] Result<std::variant<FileLock, LockHeld>> take_file_lock(int dir_fd, const std::string& name,
                                                                      LockWait wait);

}  // namespace support
