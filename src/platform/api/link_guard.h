#pragma once
// WebKit makes a download that a link marked "download" starts outside the
// page, where the page rules do not reach: a frame of another origin could
// send the harness session to its own port with one. When its link is
// followed WebKit says neither which frame asked nor whether it was a
// download. So a followed link that such a frame could have made a download
// is refused (page_rules.h, link_may_download) unless this guard, run in
// every frame in a script world of its own that no page script reaches,
// vouched for the user's own click on a plain link to that very address in
// one of the harness page's own frames. In a frame of another origin the
// guard vouches for nothing: it takes the user's click on a link there from
// WebKit and follows the link itself, as a plain navigation, which is never
// a download, whatever link it read.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kLinkGuardWorld = "tavo-link-guard";
inline constexpr std::string_view kLinkGuardHandler = "tavoLinkGuard";

// The guard's script, for every frame at document start in kLinkGuardWorld.
std::string link_guard_script();

// What the guard tells the host: a user's click on a plain link to `url` is
// about to be followed, or the one it vouched for changed before it was.
struct LinkGuardMessage {
  enum class Kind { Vouch, Revoke };
  Kind kind;
  std::string url;
};

// None for anything the guard does not send.
std::optional<LinkGuardMessage> parse_link_guard_message(std::string_view text);

// Longer addresses are neither vouched for nor followed unvouched.
inline constexpr size_t kMaxVouchedUrlBytes = 16 * 1024;

}  // namespace platform
