#pragma once
// One running copy per user. A lock on "instance.lock" in the data folder
// decides which start runs; the copy that runs listens on "instance.sock"
// beside it, and a later start connects there to ask it to show itself, then
// leaves. Works without a session bus. Nothing here includes GTK.
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "support/lock_file.h"
#include "support/result.h"

namespace platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier; none when
// no user data folder can be determined.
std::optional<std::filesystem::path> user_data_dir(std::string_view identifier);

// The running copy's hold: the locked file and the hand-over listener.
class InstanceClaim {
 public:
  InstanceClaim(support::FileLock lock, int listener) : lock_(std::move(lock)), listener_(listener) {}

  // Non-blocking; -1 when the hand-over could not be set up.
  int listener() const { return listener_.get(); }

 private:
  support::FileLock lock_;
  support::UniqueFd listener_;
};

// This process runs: it holds the lock until it ends.
struct RunsHere {
  InstanceClaim claim;
};
// Another copy runs; `handed_over` tells whether it was asked to show itself.
struct RunsElsewhere {
  bool handed_over = false;
};

// Creates the data folder (0700) and the lock file (0600) when missing and
// takes the lock, or, when another copy of this user holds it, hands over to
// that copy. A lock file that is not this user's own regular file is
// replaced, never followed, unless a process holds it. An error when the
// lock cannot be had: then no copy of this user may run here.
[[nodiscard]] support::Result<std::variant<RunsHere, RunsElsewhere>> claim_single_instance(
    const std::filesystem::path& data_dir);

// Accepts one waiting hand-over on the listener: true when it came from a
// process of this user. Reads nothing from the peer.
bool accept_handover(int listener);

}  // namespace platform
