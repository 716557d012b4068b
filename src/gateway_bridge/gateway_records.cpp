#include "gateway_bridge/gateway_records.h"

#include <fmt/format.h>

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

std::string wallet_label(bool signed_in, const GatewaySession* session) {
  if (!signed_in) return "登录后可用";
  if (!session) return "正在连接…";
  const auto& available = session->wallet.available_usd_micros;
  if (!available) return "内部不限额";
  return fmt::format("USD ${:.2f}", static_cast<double>(*available) / 1'000'000.0);
}

GatewayStatus make_gateway_status(bool signed_in, const GatewaySession* session) {
  GatewayStatus status;
  status.signed_in = signed_in;
  status.wallet_label = wallet_label(signed_in, session);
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
