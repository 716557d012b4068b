#pragma once
// All media traffic with the gateway: one request per call, authenticated
// with the account access token, never retried, never redirected.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gateway_media/account_scope.h"
#include "gateway_media/media_response.h"
#include "gateway_media/media_state.h"
#include "gateway_media/task_record.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

inline constexpr size_t kMaxAnswerBytes = 50'331'648;  // answers may carry data URLs
inline constexpr std::string_view kSubmitPath = "/gateway/v1/model-tests";
inline constexpr std::string_view kQueryPath = "/gateway/v1/model-tests/query";
inline constexpr std::string_view kWalletPath = "/gateway/v1/wallet";

using MediaResult = std::variant<MediaResponse, MediaRequestError>;

MediaResult gateway_media_request(std::string_view token, std::string_view path,
                                  const std::optional<support::Json>& body,
                                  const std::optional<std::string>& project_id = std::nullopt);

// The account token for a media call, with the account confirmed before and
// after; every token failure reads "无法获取登录会话，请重新登录".
[[nodiscard]] support::Result<std::string> media_access_token(platform::App& app, const AccountScope& scope);

// "{message}（{code}；请求 ID：{request id}）"
std::string media_error_message(const MediaRequestError& error);

[[nodiscard]] support::Result<Wallet> read_wallet(const support::Json& value);
support::Json wallet_json(const Wallet& wallet);

// Update the task in memory; the caller saves it.
void post_generation(std::string_view token, Task& task, std::string_view prompt);
void post_task_query(std::string_view token, Task& task);

// Re-reads the balance of the task's project into the wallet cache; silent.
void refresh_media_wallet(platform::App& app, const AccountScope& scope, const Task& task);

// "{session key}:{project id}"
std::string wallet_key(const AccountScope& scope, std::string_view project_id);

}  // namespace gateway_media
