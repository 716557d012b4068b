#pragma once
// Saves a task's result into a folder the user picks, as a new file. The
// links come from a third party, so a download goes only to public
// addresses over https, pinned to the addresses that passed the test.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway_media/result_address.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

inline constexpr size_t kMaxDataImageBytes = 33'554'432;   // 32 MiB decoded
inline constexpr size_t kMaxDownloadBytes = 268'435'456;   // 256 MiB

// Where a download may go. The defaults are the system resolver, the
// public-address test, port 443 and the system CA bundle; tests stand a
// loopback TLS server with its own CA in their place.
struct SaveNetworkPolicy {
  std::function<support::Result<std::vector<IpAddress>>(const std::string& host, uint16_t port)> resolve;
  std::function<bool(const IpAddress&)> is_public = is_public_ip;
  uint16_t port = kResultPort;
  std::string ca_file;  // empty: the system bundle
};

SaveNetworkPolicy default_save_policy();

// The system resolver's addresses for the host; an address literal resolves to itself.
[[nodiscard]] support::Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port);

// The extension for a downloaded content type on a task type; none outside the table.
std::optional<std::string> download_extension(std::string_view task_type, std::string_view content_type);

// Standard Base64 with padding, no white space.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

// The saved file's full path.
[[nodiscard]] support::Result<std::string> save_media_result(platform::App& app, const std::string& task_id,
                                                             uint64_t index,
                                                             const SaveNetworkPolicy& policy = default_save_policy());

}  // namespace gateway_media
