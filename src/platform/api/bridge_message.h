#pragma once
// The page bridge's wire format and scripts, kept free of GTK so they can be
// tested alone. The bridge lives in two scripts of each window's top frame:
// one in an isolated script world holds the invoke key and alone sees the
// message handler; the page's global (__TAVO__) in the page's own world talks
// to it through a detached element that only the global's closure holds.
// Nothing of the page runs on the key's path, and no frame reaches the handler.
// Both ways carry JSON text, never script values: WebKit's value conversion
// reorders object members and dies on deep nesting. The bridge posts the text
// of {key, cmd, args, url} where args is itself the text of the arguments, so
// the key is checked before the arguments are parsed, and url is the calling
// top frame's own address. The host answers with the text of an envelope
// {ok:true, value} or {ok:false, error} that the page's global unwraps.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace platform {

// The name of the script message handler the bridge posts to, and the script
// world it and the bridge live in.
inline constexpr std::string_view kInvokeHandlerName = "tavoInvoke";
inline constexpr std::string_view kBridgeWorld = "tavo-bridge";
// The scheme that serves library PDFs (see asset_path.h).
inline constexpr std::string_view kAssetScheme = "tavo-asset";

// The one answer to a message that is not a well-formed, keyed request.
inline constexpr std::string_view kInvalidRequestText = "invalid invoke request";
// The answer to a keyed request whose arguments are not JSON text (a lone
// surrogate, say) or nest deeper than kMaxArgsDepth.
inline constexpr std::string_view kInvalidArgsText = "invalid invoke arguments";
inline constexpr size_t kMaxArgsDepth = support::kMaxJsonDepth;

struct BridgeRequest {
  std::string command;
  support::Json args;    // {} when the page passed none
  std::string page_url;  // the calling top frame's address
};

// Checks a posted message: an object with the run's key, a command name (an
// empty one is left to the grants), the arguments' text and the frame's
// address. Anything else fails with kInvalidRequestText; arguments that do not
// parse fail with kInvalidArgsText.
support::Result<BridgeRequest> parse_bridge_message(std::string_view json_text, std::string_view invoke_key);

support::Json ok_envelope(support::Json value);
support::Json error_envelope(support::Json error);
// The text the bridge script receives for an envelope.
std::string envelope_text(const support::Json& envelope);

// The top frame's script of the bridge world: holds the key and hands the
// page's world the element to reach it through.
std::string bridge_script(std::string_view invoke_key);

// The top frame's script of the page's own world: defines window.__TAVO__
// (invoke, convertFileSrc, listen) on the element the bridge world hands over.
// convertFileSrc's addresses start with the run's asset token.
std::string page_global_script(std::string_view asset_token);

// The script that hands one framework event to a window's listeners.
std::string emit_script(std::string_view event, const support::Json& payload);

}  // namespace platform
