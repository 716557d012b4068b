#pragma once
// The page bridge's wire format, kept free of GTK so it can be tested alone.
// A page posts {key, cmd, args}; the host answers with an envelope
// {ok:true, value} or {ok:false, error} that the bridge script unwraps.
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

struct BridgeRequest {
  std::string command;
  support::Json args;  // {} when the page passed none
};

// Checks a posted message (as JSON text): an object with the run's key and a
// non-empty command name. Anything else fails with kInvalidRequestText.
support::Result<BridgeRequest> parse_bridge_message(std::string_view json_text, std::string_view invoke_key);

support::Json ok_envelope(support::Json value);
support::Json error_envelope(support::Json error);

// The user script that defines window.__TAVO__ in top frames. The key lives
// only in the script's closure.
std::string bridge_script(std::string_view invoke_key);

// The script that hands one framework event to a window's listeners.
std::string emit_script(std::string_view event, const support::Json& payload);

}  // namespace platform
