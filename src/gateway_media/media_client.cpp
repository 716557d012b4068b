/*
 * Sends one gateway media request per call and turns the answer into either a parsed JSON body or
 * a MediaRequestError. gateway_media_request is the only network path here. post_generation and
 * post_task_query write its outcome into a Task that the caller saves. refresh_media_wallet stores
 * a fresh balance in the shared MediaState cache under wallet_key. media_error_message turns an
 * error into user text, by gateway code first and then by HTTP status.
 */
#include "gateway_media/media_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/token_refresh.h"
#include "config/services.h"
#include "gateway_bridge/gateway_http.h"
#include "gateway_media/task_answer.h"
#include "support/form_urlencoded.h"
#include "support/http_client.h"
#include "support/serde_text.h"
#include "support/strict_json.h"
#include "support/url.h"
#include "support/json.h"

namespace gateway_media {
namespace {

// The submit POST gets a longer total timeout than queries and wallet reads; the connect timeout
// is the same for all.
constexpr long kConnectTimeoutMs = 8'000;
constexpr long kSubmitTimeoutMs = 125'000;
constexpr long kRequestTimeoutMs = 25'000;

// Returns the answer's x-request-id after sanitize_request_id, or an empty string when the header
// is absent or not a valid header value.
std::string answer_request_id(const support::HttpResponse& head) {
  auto value = head.header("x-request-id");
  if (!value || !support::is_valid_header_value(*value)) return {};
  return sanitize_request_id(*value);
}

// Errors found on this side carry status 0 and no request id, so post_generation counts them as
// unknown rather than rejected.
MediaRequestError local_error(std::string code) { return {std::move(code), 0, {}}; }


struct MessageRule {
  std::string_view code;
  std::string_view message;
};

// Checked before kStatusMessages; a code match wins whatever the status is.
constexpr MessageRule kCodeMessages[] = {
    {"model_test_busy", "Gateway 任务繁忙，请等待已有任务完成"},
    {"balance_exhausted", "Tavo Gateway 余额或成员额度不足，请联系项目管理员"},
    {"balance_or_member_limit_exhausted", "Tavo Gateway 余额或成员额度不足，请联系项目管理员"},
    {"wallet_unavailable", "Gateway 账本暂时不可用，请稍后查询，不要重复生成"},
    {"billing_review_required", "结算需要核查，不代表免费；请联系管理员，不要重复生成"},
};

struct StatusRule {
  uint16_t status;
  std::string_view message;
};

// Used only when the code matches no row of kCodeMessages; any other status, including 0, falls to
// kFallbackMessage.
constexpr StatusRule kStatusMessages[] = {
    {400, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
    {404, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
    {409, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
    {410, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
    {401, "登录已失效，请重新登录"},
    {403, "当前账号未授权或请求被安全策略拒绝"},
    {429, "余额、成员额度不足或任务繁忙，请核对后再操作"},
};

constexpr std::string_view kFallbackMessage = "网络或服务暂时不可用；提交结果可能未知，不会自动重新生成";

// A refused submission was not accepted; any other failure may have been.
constexpr uint16_t kRejectedStatuses[] = {400, 401, 403, 404, 409, 410, 429};

// Leaves task.status alone; each caller decides the status itself.
void record_failure(Task& task, const MediaRequestError& error) {
  task.http_request_id = error.request_id;
  task.result.error_code = error.code;
  task.notice = media_error_message(error);
}

}  // namespace

MediaResult gateway_media_request(std::string_view token, std::string_view path,
                                  const std::optional<support::Json>& body,
                                  const std::optional<std::string>& project_id) {
  support::HttpRequest request;
  request.url = config::gateway_service_origin() + std::string(path);
  // The origin plus path is checked before project_id is appended, and the project id is
  // form-encoded as a query value.
  if (!support::parse_url(request.url)) return local_error("invalid_endpoint");
  if (project_id) request.url += "?project_id=" + support::form_urlencode(*project_id);
  request.connect_timeout_ms = kConnectTimeoutMs;
  // Example: a POST to kSubmitPath gets 125 s, while a GET of kWalletPath or a POST to kQueryPath
  // gets 25 s.
  request.total_timeout_ms = body && path == kSubmitPath ? kSubmitTimeoutMs : kRequestTimeoutMs;
  request.follow_redirects = false;
  gateway_bridge::with_bearer_auth(request, token);
  if (body) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    // Request bodies list their keys in ascending byte order.
    request.body = nlohmann::json(*body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  bool head_seen = false;
  bool too_large = false;
  support::HttpResponse head;
  std::string received;
  request.on_head = [&](const support::HttpResponse& answer) {
    head_seen = true;
    head = answer;
    return true;
  };
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse&) {
    // Example: with 50,331,000 bytes held, a 1,000-byte chunk would pass the 50,331,648 cap, so it
    // is refused and too_large is set.
    if (received.size() + chunk.size() > kMaxAnswerBytes) {
      too_large = true;
      return false;
    }
    received.append(chunk);
    return true;
  };
  auto sent = support::http_request(request);
  // Checked before sent, so an answer cut off at the cap always reports response_too_large.
  if (too_large) return local_error("response_too_large");
  if (!sent) {
    // With no head, the gateway may or may not have acted. A head without a full body keeps that
    // head's status, so a refused status still reads as refused.
    if (!head_seen) return local_error("transport_uncertain");
    return MediaRequestError{"response_interrupted", static_cast<uint16_t>(head.status), answer_request_id(head)};
  }
  auto status = static_cast<uint16_t>(sent->status);
  std::string request_id = answer_request_id(*sent);
  // Too deep to read at all, or not JSON: no answer. JSON that names a member
  // twice has no one meaning: it reads as no value, which every reader of an
  // answer refuses in its own words.
  if (support::json_nests_deeper_than(received)) return MediaRequestError{"invalid_response", status, request_id};
  auto strict = support::parse_json_strict(received);
  if (!strict && !support::Json::accept(received)) return MediaRequestError{"invalid_response", status, request_id};
  // JSON that the strict reader refuses but that is still JSON becomes a null Json.
  support::Json parsed = strict ? std::move(*strict) : support::Json();
  // Any 2xx counts as success even when the body is null; the readers of the body decide what it
  // must hold.
  if (status >= 200 && status <= 299) return MediaResponse{request_id, std::move(parsed)};
  std::string code = "gateway_error";
  static const support::Json::json_pointer kCodePointer("/error/code");
  // A string at /error/code replaces the default code and is sanitised before it reaches messages
  // and task records.
  if (parsed.contains(kCodePointer) && parsed[kCodePointer].is_string())
    code = parsed[kCodePointer].get<std::string>();
  return MediaRequestError{sanitize_request_id(code), status, request_id};
}

support::Result<std::string> media_access_token(platform::App& app, const AccountScope& scope) {
  // Checking the account on both sides of the token fetch means a sign-out or switch during the
  // fetch fails the call.
  TRY(ensure_same_account(scope, app));
  auto token = account::account_access_token(app);
  if (!token) return support::fail("无法获取登录会话，请重新登录");
  TRY(ensure_same_account(scope, app));
  return std::move(*token);
}

// Example: balance_exhausted with status 429 takes the balance text, gateway_error with 401 takes
// the login text, and an unknown code with 500 takes kFallbackMessage.
std::string media_error_message(const MediaRequestError& error) {
  std::string_view message = kFallbackMessage;
  bool by_code = false;
  for (const auto& rule : kCodeMessages)
    if (error.code == rule.code) {
      message = rule.message;
      by_code = true;
    }
  if (!by_code)
    for (const auto& rule : kStatusMessages)
      if (error.status == rule.status) message = rule.message;
  return fmt::format("{}（{}；请求 ID：{}）", message, error.code, error.request_id);
}

support::Result<Wallet> read_wallet(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "Wallet"));
  // The outer optional records that the member was present and the inner one records whether it
  // held a number. So null is accepted but a missing member fails; currency defaults to empty.
  std::optional<std::optional<uint64_t>> available;
  std::optional<std::string> currency;
  auto read_available = [](const support::Json& v) -> support::Result<std::optional<uint64_t>> {
    if (v.is_null()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(TRY(support::read_u64(v)));
  };
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "available_usd_micros")
      TRY(support::take_member(it.key(), it.value(), read_available, available));
    if (it.key() == "currency") TRY(support::take_member(it.key(), it.value(), support::read_string, currency));
  }
  if (!available) return support::fail(support::missing_field("available_usd_micros"));
  return Wallet{*available, currency.value_or("")};
}

support::Json wallet_json(const Wallet& wallet) {
  support::Json out = support::Json::object();
  out["available_usd_micros"] =
      wallet.available_usd_micros ? support::Json(*wallet.available_usd_micros) : support::Json(nullptr);
  out["currency"] = wallet.currency;
  return out;
}

void post_generation(std::string_view token, Task& task, std::string_view prompt) {
  support::Json body = support::Json::object();
  body["client_request_id"] = task.id;
  body["model_id"] = task.model_id;
  body["prompt"] = std::string(prompt);
  body["task_type"] = task.task_type;
  auto outcome = gateway_media_request(token, kSubmitPath, body);
  if (auto* error = std::get_if<MediaRequestError>(&outcome)) {
    bool refused = false;
    // Example: status 429, or invalid_response with status 400, makes the task rejected; status 0
    // or 500 makes it unknown, since the gateway may have accepted it.
    for (uint16_t status : kRejectedStatuses) refused = refused || error->status == status;
    task.status = refused ? "rejected" : "unknown";
    record_failure(task, *error);
    return;
  }
  // A 2xx answer that apply_task_response cannot use also leaves the outcome unknown, with the
  // reader's text as the notice.
  if (auto applied = apply_task_response(task, std::get<MediaResponse>(outcome)); !applied) {
    task.status = "unknown";
    task.notice = applied.error();
  }
}

void post_task_query(std::string_view token, Task& task) {
  support::Json body = support::Json::object();
  body["task_receipt"] = task.receipt;
  auto outcome = gateway_media_request(token, kQueryPath, body);
  if (auto* error = std::get_if<MediaRequestError>(&outcome)) {
    // A failed query records the error but keeps the task's status as it was.
    record_failure(task, *error);
    return;
  }
  if (auto applied = apply_task_response(task, std::get<MediaResponse>(outcome)); !applied)
    task.notice = applied.error();
}

std::string wallet_key(const AccountScope& scope, std::string_view project_id) {
  // Example: session key s1 and project p7 give s1:p7.
  return fmt::format("{}:{}", media_session_key(scope), project_id);
}

void refresh_media_wallet(platform::App& app, const AccountScope& scope, const Task& task) {
  MediaState& state = media_state(app);
  std::string key = wallet_key(scope, task.project_id);
  // Until the refresh succeeds the page shows no balance for this project.
  state.drop_wallet(key);
  // Every failure below returns silently and leaves the entry dropped.
  auto token = media_access_token(app, scope);
  if (!token) return;
  auto outcome = gateway_media_request(*token, kWalletPath, std::nullopt, task.project_id);
  auto* answer = std::get_if<MediaResponse>(&outcome);
  if (!answer) return;
  auto wallet = read_wallet(answer->body);
  if (!wallet) return;
  // Rechecked after the network call, so a balance fetched for one account is not cached after a
  // switch.
  if (!ensure_same_account(scope, app)) return;
  state.put_wallet(key, std::move(*wallet));
}

}  // namespace gateway_media
