#pragma once
// Requests to the account service: one fresh client per exchange, 4 s to
// connect and 12 s for the whole exchange, body included.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace account {

inline constexpr long kAccountConnectTimeoutMs = 4000;
inline constexpr long kAccountTotalTimeoutMs = 12000;
// The most of an answer read: the service's answers (tokens, a user) take a
// few KiB; 1 MiB is far above them.
inline constexpr size_t kAccountAnswerLimit = 1'048'576;
inline constexpr std::string_view kAccountAnswerTooLargeText = "账号服务响应超过 1 MiB";

// POSTs compact JSON to the path under the account service's origin, with
// "Authorization: Bearer {token}" when a token is given. Any answer is a
// success; the error is the client's transport text, or the too-large text
// for an answer over the limit (its transfer stops there).
[[nodiscard]] support::Result<support::HttpResponse> account_post(std::string_view path, std::string json_body,
                                                                  std::optional<std::string> bearer = std::nullopt);

}  // namespace account
