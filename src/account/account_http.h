#pragma once
// Requests to the account service: one fresh client per exchange, 4 s to
// connect and 12 s for the whole exchange, body included.
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace account {

inline constexpr long kAccountConnectTimeoutMs = 4000;
inline constexpr long kAccountTotalTimeoutMs = 12000;

// POSTs compact JSON to the path under the account service's origin, with
// "Authorization: Bearer {token}" when a token is given. Any answer is a
// success; the error is the client's transport text.
[[nodiscard]] support::Result<support::HttpResponse> account_post(std::string_view path, std::string json_body,
                                                                  std::optional<std::string> bearer = std::nullopt);

}  // namespace account
