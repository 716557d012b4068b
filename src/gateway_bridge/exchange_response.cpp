/*
 * Reads the session exchange's JSON answer into an ExchangeResponse, keeps the models that can be
 * called for chat, and checks the result against an ordered table of rules. Parsing is strict:
 * every member goes into its own optional through take_member, unknown keys are ignored, and all
 * eight members must then be present. The checks take the list that retain_chat_models returned,
 * not the response's own models, so the last rule judges only the kept models. Each rule is a
 * plain function over one Inputs bundle, and validation stops at the first rule that fails.
 */
#include "gateway_bridge/exchange_response.h"

#include <optional>

#include "support/files.h"
#include "support/serde_text.h"
#include "support/strict_json.h"

namespace gateway_bridge {
namespace {

using support::Json;
using support::take_member;

// Empty after trimming Unicode whitespace, so a project or name of only spaces counts as missing.
bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// Each item goes through read_gateway_model; the first bad item fails the whole list, so no
// partial list is returned.
support::Result<std::vector<GatewayModel>> read_models(const Json& value) {
  if (!value.is_array()) return support::fail(support::invalid_type(value, "a sequence"));
  std::vector<GatewayModel> models;
  for (const auto& item : value) models.push_back(TRY(read_gateway_model(item)));
  return models;
}

// References let each rule stay a capture-free lambda that takes one argument; they are used only
// during one validate_exchange_response call.
struct Inputs {
  const ExchangeResponse& response;
  const std::vector<GatewayModel>& chat_models;
  std::string_view trusted_api_base;
};

// In the order they are checked; the first failing rule names the fault.
struct Rule {
  bool (*holds)(const Inputs&);
  const char* message;
};

constexpr Rule kRules[] = {
    {[](const Inputs& in) { return in.response.provider == "tavo-gateway"; }, "Tavo Gateway 返回了未知供应商"},
    {[](const Inputs& in) { return in.response.token_type == "Bearer" && in.response.access_token.size() >= 24; },
     "Tavo Gateway 临时授权无效"},
    {[](const Inputs& in) { return in.response.expires_in > 60; }, "Tavo Gateway 临时授权有效期过短"},
    {[](const Inputs& in) { return !blank(in.response.project_id); }, "Tavo Gateway 未返回项目"},
    {[](const Inputs& in) { return without_trailing_slashes(in.response.api_base) == in.trusted_api_base; },
     "Tavo Gateway 返回了不受信任的 API 地址"},
    {[](const Inputs& in) { return !in.chat_models.empty(); }, "当前账户暂无可调用的 Tavo Gateway 模型"},
};

}  // namespace

// Strips every trailing '/': "a//" becomes "a" and "///" becomes "".
std::string without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

// The strict parse and read_struct fail unless the text is a single JSON object. Each known key is
// read into its optional, and a wrong type fails at once. A key that matches none of the tests is
// skipped.
support::Result<ExchangeResponse> parse_exchange_response(std::string_view text) {
  Json doc = TRY(support::parse_json_strict(text));
  const Json* object = TRY(support::read_struct(doc, "ExchangeResponse"));
  std::optional<std::string> provider, api_base, access_token, token_type, project_id;
  std::optional<uint64_t> expires_in;
  std::optional<std::vector<GatewayModel>> models;
  std::optional<GatewayWallet> wallet;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "provider") TRY(take_member(key, v, support::read_string, provider));
    if (key == "api_base") TRY(take_member(key, v, support::read_string, api_base));
    if (key == "access_token") TRY(take_member(key, v, support::read_string, access_token));
    if (key == "token_type") TRY(take_member(key, v, support::read_string, token_type));
    if (key == "expires_in") TRY(take_member(key, v, support::read_u64, expires_in));
    if (key == "project_id") TRY(take_member(key, v, support::read_string, project_id));
    if (key == "models") TRY(take_member(key, v, read_models, models));
    if (key == "wallet") TRY(take_member(key, v, read_gateway_wallet, wallet));
  }
  // Checked in declaration order, so when several members are absent the first of them in this
  // list is the one reported.
  for (auto [present, name] : {std::pair{provider.has_value(), "provider"},
                               {api_base.has_value(), "api_base"},
                               {access_token.has_value(), "access_token"},
                               {token_type.has_value(), "token_type"},
                               {expires_in.has_value(), "expires_in"},
                               {project_id.has_value(), "project_id"},
                               {models.has_value(), "models"},
                               {wallet.has_value(), "wallet"}})
    if (!present) return support::fail(support::missing_field(name));
  // Every optional can be dereferenced here only because the loop above has already returned if
  // any member was absent.
  return ExchangeResponse{std::move(*provider), std::move(*api_base), std::move(*access_token),
                          std::move(*token_type), *expires_in,          std::move(*project_id),
                          std::move(*models),     std::move(*wallet)};
}

// Takes the list by value and moves the kept models out of it. An empty task_type counts as chat,
// as does "chat". Zero token limits are dropped, which is what null or absent counts read as. For
// example, task_type "embedding" is dropped, and "chat" with max_output_tokens 0 is dropped as
// well.
std::vector<GatewayModel> retain_chat_models(std::vector<GatewayModel> models) {
  std::vector<GatewayModel> kept;
  for (auto& model : models) {
    bool chat = model.task_type.empty() || model.task_type == "chat";
    if (chat && !blank(model.model_id) && !blank(model.display_name) && model.context_window_tokens != 0 &&
        model.max_output_tokens != 0)
      kept.push_back(std::move(model));
  }
  return kept;
}

// Returns an empty Status when every rule holds, and otherwise the message of the first rule that
// fails.
support::Status validate_exchange_response(const ExchangeResponse& response,
                                           const std::vector<GatewayModel>& chat_models,
                                           std::string_view trusted_api_base) {
  Inputs inputs{response, chat_models, trusted_api_base};
  for (const auto& rule : kRules)
    if (!rule.holds(inputs)) return support::fail(rule.message);
  return {};
}

}  // namespace gateway_bridge
