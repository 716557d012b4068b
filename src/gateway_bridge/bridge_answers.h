#pragma once
// The answers the loopback bridge writes itself: one complete answer, the
// error object, and the head and chunks of a relayed event stream.
#include <optional>
#include <string>
#include <string_view>

#include "gateway_bridge/gateway_records.h"
#include "support/json.h"
#include "support/loopback_exchange.h"
#include "support/result.h"

namespace gateway_bridge {

// The bridge's own error codes.
inline constexpr std::string_view kInvalidLocalAuth = "invalid_local_auth";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kLoginExpired = "tavo_gateway_login_expired";
inline constexpr std::string_view kWalletUnavailable = "wallet_unavailable";
inline constexpr std::string_view kBalanceExhausted = "balance_exhausted";
inline constexpr std::string_view kBridgeError = "gateway_bridge_error";
inline constexpr std::string_view kForeignCaller = "forbidden_origin";

inline constexpr std::string_view kInvalidLocalAuthText = "Tavo Gateway 本机授权无效";
inline constexpr std::string_view kNotFoundText = "Tavo Gateway 本机路由不存在";
inline constexpr std::string_view kForeignCallerText = "Tavo Gateway 本机桥接不接受网页请求";
inline constexpr std::string_view kLoginExpiredText = "Tavo Gateway 登录已失效，请重新登录";
inline constexpr std::string_view kWalletUnavailableText = "Gateway 账本暂时不可用，请稍后重试";
inline constexpr std::string_view kBalanceExhaustedText = "Tavo Gateway 余额不足";

// The text without CR or LF, cut to its first 200 characters.
std::string sanitize_header_value(std::string_view text);

// "OK", "Unauthorized"...; "Bad Gateway" for every status not listed.
std::string_view reason_phrase(long status);

// {"error":{"code","message","request_id","type"}} as compact JSON.
std::string gateway_error_body(std::string_view code, std::string_view message,
                               const std::optional<std::string>& request_id);

// The head of one complete answer: status line, Content-Type,
// Content-Length, Connection: close and, when given, X-Request-ID.
std::string gateway_response_head(long status, std::string_view content_type, size_t body_size,
                                  const std::optional<std::string>& request_id);

// A whole error answer without a request id, head and body.
std::string gateway_error_answer(long status, std::string_view code, std::string_view message);

[[nodiscard]] support::Status write_gateway_response(int socket, long status, std::string_view content_type,
                                                     std::string_view body,
                                                     const std::optional<std::string>& request_id);

[[nodiscard]] support::Status write_gateway_error(int socket, long status, std::string_view code,
                                                  std::string_view message,
                                                  const std::optional<std::string>& request_id = std::nullopt);

// A relayed stream's writes end by this time at the latest: a client that
// stops reading fails them instead of holding the bridge. None: the
// socket's own send time-out bounds each write.
using WriteDeadline = std::optional<support::LoopbackClock::time_point>;

// The fixed head of a relayed event stream (always 200, chunked), with the
// stream's first bytes when given, in one send where they fit one chunk.
[[nodiscard]] support::Status write_sse_head(int socket, const std::optional<std::string>& request_id,
                                             WriteDeadline deadline = std::nullopt,
                                             std::string_view first_bytes = {});
// The bytes as chunks of at most 16 KiB, unchanged; one send for each chunk.
[[nodiscard]] support::Status write_sse_chunk(int socket, std::string_view bytes,
                                              WriteDeadline deadline = std::nullopt);
[[nodiscard]] support::Status write_sse_end(int socket, WriteDeadline deadline = std::nullopt);

// The `data` array of the model list, in session order.
support::Json list_gateway_models(const std::vector<GatewayModel>& models);
// {"data":[...],"object":"list"}
std::string gateway_model_list_body(const std::vector<GatewayModel>& models);

}  // namespace gateway_bridge
