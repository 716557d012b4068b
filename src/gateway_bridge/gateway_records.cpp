/*
 * Turns the gateway records into JSON for pages, and reads the gateway's model and wallet objects.
 * Status uses camelCase keys, while models and wallets keep the gateway's snake_case names. Each
 * reader keeps one optional per member, so a wrong type fails through take_member and an absent
 * member falls back to its default. A few members are required: model_id, display_name and
 * capabilities for a model, and currency for a wallet. make_gateway_status fills the session
 * fields only when the user is signed in and a session exists.
 */
#include "gateway_bridge/gateway_records.h"

#include <fmt/format.h>

#include "support/serde_text.h"
#include "support/strict_json.h"

namespace gateway_bridge {

using support::Json;

Json to_json(const GatewayCapabilities& c) {
  return Json{{"streaming", c.streaming}, {"tools", c.tools}, {"vision", c.vision}, {"json_schema", c.json_schema}};
}

Json to_json(const GatewayModel& m) {
  return Json{{"task_type", m.task_type},
              {"model_id", m.model_id},
              {"display_name", m.display_name},
              {"provider_type", m.provider_type},
              {"channel_name", m.channel_name},
              {"context_window_tokens", m.context_window_tokens},
              {"max_output_tokens", m.max_output_tokens},
              {"capabilities", to_json(m.capabilities)}};
}

// An empty balance is written as JSON null, which means there is no limit.
Json to_json(const GatewayWallet& w) {
  return Json{{"currency", w.currency},
              {"available_usd_micros", w.available_usd_micros ? Json(*w.available_usd_micros) : Json(nullptr)},
              {"lifetime_spend_usd_micros", w.lifetime_spend_usd_micros},
              {"enforcement_enabled", w.enforcement_enabled},
              {"updated_at", w.updated_at}};
}

namespace {
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

// Models are written in session order. Wallet, projectId, lastRequestId and error are null when
// not set, and an empty model list is written as [].
Json to_json(const GatewayStatus& s) {
  Json models = Json::array();
  for (const auto& m : s.models) models.push_back(to_json(m));
  return Json{{"signedIn", s.signed_in},
              {"available", s.available},
              {"provider", s.provider},
              {"projectId", optional_text(s.project_id)},
              {"models", std::move(models)},
              {"wallet", s.wallet ? to_json(*s.wallet) : Json(nullptr)},
              {"walletLabel", s.wallet_label},
              {"lastRequestId", optional_text(s.last_request_id)},
              {"error", optional_text(s.error)}};
}

namespace {

using support::take_member;

// A count that may be null; null and absence both read as 0.
support::Result<uint64_t> read_count(const Json& value) {
  // Null reads as 0, the same as an absent count. retain_chat_models then drops such models.
  if (value.is_null()) return 0;
  return support::read_u64(value);
}

// A balance that may be null (no limit).
support::Result<std::optional<int64_t>> read_limit(const Json& value) {
  // Null gives an empty inner optional. In the wallet reader this ends the same as an absent
  // member: no limit.
  if (value.is_null()) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(support::read_i64(value)));
}

// Each absent flag is false. Keys other than the four flags are ignored.
support::Result<GatewayCapabilities> read_capabilities(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "GatewayCapabilities"));
  std::optional<bool> streaming, tools, vision, json_schema;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "streaming") TRY(take_member(key, it.value(), support::read_bool, streaming));
    if (key == "tools") TRY(take_member(key, it.value(), support::read_bool, tools));
    if (key == "vision") TRY(take_member(key, it.value(), support::read_bool, vision));
    if (key == "json_schema") TRY(take_member(key, it.value(), support::read_bool, json_schema));
  }
  return GatewayCapabilities{streaming.value_or(false), tools.value_or(false), vision.value_or(false),
                             json_schema.value_or(false)};
}

}  // namespace

// task_type defaults to "chat" only when absent; an explicit "" stays "". provider_type and
// channel_name default to "", and absent or null counts to 0.
support::Result<GatewayModel> read_gateway_model(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "GatewayModel"));
  std::optional<std::string> task_type, model_id, display_name, provider_type, channel_name;
  std::optional<uint64_t> context_window, max_output;
  std::optional<GatewayCapabilities> capabilities;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "task_type") TRY(take_member(key, v, support::read_string, task_type));
    if (key == "model_id") TRY(take_member(key, v, support::read_string, model_id));
    if (key == "display_name") TRY(take_member(key, v, support::read_string, display_name));
    if (key == "provider_type") TRY(take_member(key, v, support::read_string, provider_type));
    if (key == "channel_name") TRY(take_member(key, v, support::read_string, channel_name));
    if (key == "context_window_tokens") TRY(take_member(key, v, read_count, context_window));
    if (key == "max_output_tokens") TRY(take_member(key, v, read_count, max_output));
    if (key == "capabilities") TRY(take_member(key, v, read_capabilities, capabilities));
  }
  // Required members are tested in this order, so the first one missing is reported.
  if (!model_id) return support::fail(support::missing_field("model_id"));
  if (!display_name) return support::fail(support::missing_field("display_name"));
  if (!capabilities) return support::fail(support::missing_field("capabilities"));
  GatewayModel model;
  model.task_type = task_type.value_or("chat");
  model.model_id = std::move(*model_id);
  model.display_name = std::move(*display_name);
  model.provider_type = provider_type.value_or("");
  model.channel_name = channel_name.value_or("");
  model.context_window_tokens = context_window.value_or(0);
  model.max_output_tokens = max_output.value_or(0);
  model.capabilities = *capabilities;
  return model;
}

support::Result<GatewayWallet> read_gateway_wallet(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "GatewayWallet"));
  std::optional<std::string> currency, updated_at;
  // The outer optional records whether the key appeared; the inner one records a null balance.
  std::optional<std::optional<int64_t>> available;
  std::optional<int64_t> lifetime_spend;
  std::optional<bool> enforcement;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "currency") TRY(take_member(key, v, support::read_string, currency));
    if (key == "available_usd_micros") TRY(take_member(key, v, read_limit, available));
    if (key == "lifetime_spend_usd_micros") TRY(take_member(key, v, support::read_i64, lifetime_spend));
    if (key == "enforcement_enabled") TRY(take_member(key, v, support::read_bool, enforcement));
    if (key == "updated_at") TRY(take_member(key, v, support::read_string, updated_at));
  }
  if (!currency) return support::fail(support::missing_field("currency"));
  GatewayWallet wallet;
  wallet.currency = std::move(*currency);
  // Absent and null both end as no balance, which wallet_label shows as unlimited.
  wallet.available_usd_micros = available.value_or(std::nullopt);
  wallet.lifetime_spend_usd_micros = lifetime_spend.value_or(0);
  wallet.enforcement_enabled = enforcement.value_or(false);
  wallet.updated_at = updated_at.value_or("");
  return wallet;
}

// Strict parsing first, and then the document must be one wallet object.
support::Result<GatewayWallet> parse_gateway_wallet(std::string_view text) {
  Json doc = TRY(support::parse_json_strict(text));
  return read_gateway_wallet(doc);
}

// The checks run in order: not signed in, then no session, then no balance limit. Otherwise micros
// are divided by one million and rounded to two places. For example, 12345678 micros becomes
// 12.345678 and prints as "USD $12.35", and -500000 prints as "USD $-0.50".
std::string wallet_label(bool signed_in, const GatewaySession* session) {
  if (!signed_in) return "登录后可用";
  if (!session) return "正在连接…";
  const auto& available = session->wallet.available_usd_micros;
  if (!available) return "内部不限额";
  return fmt::format("USD ${:.2f}", static_cast<double>(*available) / 1'000'000.0);
}

// Signed in with a null session gives available false, the connecting label and empty session
// fields. provider keeps its default, and error is never set here.
GatewayStatus make_gateway_status(bool signed_in, const GatewaySession* session) {
  GatewayStatus status;
  status.signed_in = signed_in;
  status.wallet_label = wallet_label(signed_in, session);
  // Copies the session's fields, so the status does not depend on the session staying alive.
  if (signed_in && session) {
    status.available = true;
    status.project_id = session->project_id;
    status.models = session->models;
    status.wallet = session->wallet;
    status.last_request_id = session->last_request_id;
  }
  return status;
}

}  // namespace gateway_bridge
