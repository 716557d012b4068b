/*
 * Settles which start of the app runs for a user. claim_single_instance makes the data folder,
 * opens it and tries a non-blocking lock relative to it. The winner gets an InstanceClaim that
 * holds the lock and a listening Unix socket. A loser connects to that socket, retrying briefly,
 * to hand over. The connection is the whole message, so each end checks only that the peer's user
 * id is this process's.
 */
#include "platform/api/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The copy that holds the lock binds its socket right after taking it.
constexpr auto kConnectPatience = std::chrono::seconds(5);
// At 50 ms apart, about 100 attempts fit in the 5 seconds.
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

std::unexpected<std::string> os_failure(const std::string& what, int errnum) {
  return support::fail(what + ": " + support::os_error_text(errnum));
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& data_dir) {
  std::string path = (data_dir / kSocketName).string();
  sockaddr_un address{};
  // sun_path must hold the path plus its NUL, so a path of sizeof sun_path bytes or longer gives
  // no address, and then no socket is used.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A failed getsockopt counts as a peer of another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// The folder for the lock, created owner-only when missing.
support::Status make_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Failure here is ignored: the mkdir below reports any path that still cannot be made.
  std::filesystem::create_directories(data_dir.parent_path(), ec);
  // An existing folder is kept, whatever its mode.
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(data_dir.string(), errno);
  return {};
}

// Listens for hand-overs. Holding the lock, a socket left by an earlier
// copy that ended without removing it can be replaced.
int listen_for_handovers(const std::filesystem::path& data_dir) {
  auto address = socket_address(data_dir);
  if (!address) return -1;
  // Non-blocking, so accept4 in accept_handover returns at once when nobody waits.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(address->sun_path);
  // Owner-only; a peer that connects before the narrowing is still checked on accept.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(address->sun_path, 0600) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    // -1 means no hand-over listener; the lock is still held.
    return -1;
  }
  return fd;
}

// Asks the copy that runs to show itself: a connection from this user is the whole request.
bool hand_over(const std::filesystem::path& data_dir) {
  auto address = socket_address(data_dir);
  if (!address) return false;
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A successful connect is the whole request, so the socket is closed at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      bool ours = peer_is_this_user(fd);
      ::close(fd);
      return ours;
    }
    int error = errno;
    ::close(fd);
    // ENOENT and ECONNREFUSED mean the holder has not bound or listened yet, so it is tried again;
    // any other error ends the attempt.
    bool not_yet = error == ENOENT || error == ECONNREFUSED || error == EINTR;
    if (!not_yet || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only absolute values count; a relative or empty XDG_DATA_HOME falls back to HOME.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

support::Result<std::variant<RunsHere, RunsElsewhere>> claim_single_instance(const std::filesystem::path& data_dir) {
  TRY(make_data_dir(data_dir));
  std::filesystem::path lock_path = data_dir / kLockName;
  // The lock is taken relative to this descriptor of the folder.
  support::UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return os_failure(data_dir.string(), errno);
  auto taken = support::take_file_lock(folder.get(), kLockName, support::LockWait::No);
  if (!taken) return support::fail(lock_path.string() + ": " + taken.error());
  if (auto* held = std::get_if<support::LockHeld>(&*taken)) {
    // A holder belonging to another user is an error, not a hand-over.
    if (held->other_user) return support::fail(lock_path.string() + ": held by a process of another user");
    return RunsElsewhere{hand_over(data_dir)};
  }
  // The lock moves into the claim; a listener of -1 still gives RunsHere.
  return RunsHere{InstanceClaim(std::move(std::get<support::FileLock>(*taken)), listen_for_handovers(data_dir))};
}

bool accept_handover(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  bool ours = peer_is_this_user(fd);
  ::close(fd);
  return ours;
}

}  // namespace platform
