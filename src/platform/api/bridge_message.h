#pragma once
// The page bridge's wire format, kept free of GTK so it can be tested alone.
// Both ways carry JSON text, never script values: WebKit's value conversion
// reorders object members and dies on deep nesting. The page posts the text
// of {key, cmd, args} where args is itself the text of the arguments, so the
// key is checked before the arguments are parsed. The host answers with the
// text of an envelope {ok:true, value} or {ok:false, error} that the bridge
// script parses and unwraps.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace platform {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kInvokeHandlerName = "tavoInvoke";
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
  support::Json args;  // {} when the page passed none
};

// Checks a posted message: an object with the run's key, a command name (an
// empty one is left to the grants) and the arguments' text. Anything else
// fails with kInvalidRequestText; arguments that do not parse fail with
// kInvalidArgsText.
support::Result<BridgeRequest> parse_bridge_message(std::string_view json_text, std::string_view invoke_key);

support::Json ok_envelope(support::Json value);
support::Json error_envelope(support::Json error);
// The text the bridge script receives for an envelope.
std::string envelope_text(const support::Json& envelope);

// The user script that defines window.__TAVO__ in top frames. The key lives
// only in the script's closure.
std::string bridge_script(std::string_view invoke_key);

// The script that hands one framework event to a window's listeners.
std::string emit_script(std::string_view event, const support::Json& payload);

}  // namespace platform
