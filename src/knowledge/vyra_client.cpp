/*
 * Calls a remote knowledge service for the signed-in account and registers the commands that
 * expose it. vyra_account reads the account generation and token lazily through the App. Each
 * request notes the generation before fetching the token and compares it again after the token and
 * after the answer is parsed. A change of account during a request therefore yields an error
 * instead of an answer. send applies fixed timeouts and a byte cap and maps statuses to error
 * texts, and as_reply converts the result for the command layer.
 */
#include "knowledge/vyra_client.h"

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/token_refresh.h"
#include "commands/command_registry.h"
#include "config/services.h"
#include "knowledge/text_input.h"
#include "support/http_bounded.h"
#include "support/http_client.h"
#include "support/json.h"

namespace knowledge {
namespace {

using nlohmann::json;

constexpr std::string_view kUserAgent = "Tavo-Rizo-Knowledge/0.6.3";
// Milliseconds: 5 s to connect and 30 s for the whole exchange.
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 30'000;
constexpr uint64_t kSearchLimit = 20;
// Counted in characters after trimming, through validate_text_input.
constexpr size_t kMaxSearchChars = 200;
constexpr std::string_view kSearchLabel = "搜索关键词";

// The error texts of one kind of request.
struct RequestTexts {
  // Both are run-time format strings filled with one argument through fmt::runtime, so each must
  // keep exactly one placeholder.
  std::string_view failed_status;  // "...: {}"
  std::string_view not_json;       // "...: {}"
};
constexpr RequestTexts kGetTexts{"Vyra 请求失败: {}", "解析 Vyra 响应失败: {}"};
constexpr RequestTexts kSearchTexts{"Vyra 搜索失败: {}", "解析 Vyra 搜索结果失败: {}"};

// The token for a request that starts under generation `before`.
support::Result<std::string> token_for_request(const VyraAccount& account, uint64_t before) {
  // A failed token fetch returns its own error. Fetching the token may take time, so the
  // generation is compared after it.
  auto token = TRY(account.access_token());
  TRY(check_account_generation(before, account.generation()));
  return token;
}

support::Result<json> send(const VyraAccount& account, support::HttpRequest request, uint64_t before,
                           const RequestTexts& texts) {
  // These fixed values replace whatever the caller set on the request.
  request.connect_timeout_ms = kConnectTimeoutMs;
  request.total_timeout_ms = kTotalTimeoutMs;
  request.user_agent = kUserAgent;
  // Read through a cap: the transfer stops there, whatever the service sends.
  auto response = support::http_request_bounded(std::move(request), kVyraAnswerLimit);
  if (!response) return support::fail(fmt::format("连接 Vyra 失败: {}", response.error()));
  const support::HttpResponse& head = response->head;
  // 401 is checked first and asks the user to sign in again. Any other status of 400 or more fails
  // before the size and read checks, so an oversized error page still reports its status.
  if (head.status == 401) return support::fail(std::string(account::kSignInAgainText));
  if (head.status >= 400) return support::fail(fmt::format(fmt::runtime(texts.failed_status), head.status_error()));
  // A body cut off at the cap is refused rather than parsed in part.
  if (response->too_large) return support::fail(std::string(kVyraAnswerTooLargeText));
  if (response->read_error) return support::fail(fmt::format("连接 Vyra 失败: {}", *response->read_error));
  auto value = support::parse_json<json>(response->body);
  if (!value) return support::fail(fmt::format(fmt::runtime(texts.not_json), value.error()));
  // If the generation moved while the request ran, e.g. from 3 to 4, the parsed answer is
  // discarded.
  TRY(check_account_generation(before, account.generation()));
  return value;
}

// The service's value as a command reply: the same members, keys ascending.
support::Result<support::Json> as_reply(support::Result<json> value) {
  // An error passes through unchanged; only a success is converted.
  if (!value) return std::unexpected(value.error());
  return support::Json(*value);
}

}  // namespace

VyraAccount vyra_account(platform::App& app) {
  // The lambdas capture app by reference, so the returned account must not outlive app.
  return {
      .generation = [&app] { return account::account_state(app).generation.load(); },
      .access_token = [&app] { return account::account_access_token(app); },
      .origin = config::vyra_service_origin(),
  };
}

support::Status check_account_generation(uint64_t before, uint64_t now) {
  if (before != now) return support::fail(std::string(kVyraAccountChangedText));
  return {};
}

support::Result<json> vyra_get_json(const VyraAccount& account, std::string_view path) {
  uint64_t before = account.generation();
  auto token = TRY(token_for_request(account, before));
  support::HttpRequest request;
  // The path is appended as-is. Callers build it from fixed text and ids that passed
  // validate_knowledge_id, so no '/', '?' or ".." can enter it.
  request.url = account.origin + std::string(path);
  request.headers = {{"Authorization", "Bearer " + token}};
  return send(account, std::move(request), before, kGetTexts);
}

support::Result<json> vyra_search(const VyraAccount& account, std::string_view query,
                                  const std::optional<std::string>& space_id) {
  // The query is checked before the account is read, so a bad query never fetches a token.
  auto trimmed = TRY(validate_text_input(query, kMaxSearchChars, kSearchLabel));
  uint64_t before = account.generation();
  auto token = TRY(token_for_request(account, before));
  // A missing spaceId is sent as JSON null rather than left out.
  json body = {{"query", trimmed}, {"spaceId", space_id ? json(*space_id) : json(nullptr)}, {"limit", kSearchLimit}};
  support::HttpRequest request;
  request.method = "POST";
  request.url = account.origin + "/api/client/v1/search";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8 rather than letting dump throw;
  // non-ASCII stays unescaped.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return send(account, std::move(request), before, kSearchTexts);
}

void register_vyra_commands(commands::CommandRegistry& table) {
  table.set_body("knowledge_vyra_spaces", [](platform::App& app, const commands::CommandArgs&) {
    return as_reply(vyra_get_json(vyra_account(app), "/api/client/v1/spaces"));
  });
  table.set_body("knowledge_vyra_pages",
                 [](platform::App& app, const commands::CommandArgs& args) -> support::Result<support::Json> {
                   const std::string& space_id = args.text("spaceId");
                   // The id is checked before it goes into the URL path. An empty id or one with
                   // other characters fails without any request.
                   TRY(validate_knowledge_id(space_id));
                   return as_reply(vyra_get_json(vyra_account(app), fmt::format("/api/client/v1/spaces/{}/pages", space_id)));
                 });
  table.set_body("knowledge_vyra_page",
                 [](platform::App& app, const commands::CommandArgs& args) -> support::Result<support::Json> {
                   const std::string& page_id = args.text("pageId");
                   TRY(validate_knowledge_id(page_id));
                   return as_reply(vyra_get_json(vyra_account(app), fmt::format("/api/client/v1/pages/{}", page_id)));
                 });
  table.set_body("knowledge_vyra_search", [](platform::App& app, const commands::CommandArgs& args) {
    // The query is checked inside vyra_search. spaceId, when given, goes only into the JSON body,
    // not the URL.
    return as_reply(vyra_search(vyra_account(app), args.text("query"), args.optional_text("spaceId")));
  });
}

}  // namespace knowledge
