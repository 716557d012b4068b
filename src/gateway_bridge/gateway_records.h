#pragma once
// The gateway session's records and the status pages see, with their JSON
// forms (members in the declared order) and the readers of the gateway's answers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace gateway_bridge {

struct GatewayCapabilities {
  bool streaming = false;
  bool tools = false;
  bool vision = false;
  bool json_schema = false;
};

struct GatewayModel {
  std::string task_type = "chat";
  std::string model_id;
  std::string display_name;
  std::string provider_type;
  std::string channel_name;
  uint64_t context_window_tokens = 0;
  uint64_t max_output_tokens = 0;
  GatewayCapabilities capabilities;
};

struct GatewayWallet {
  std::string currency;
  std::optional<int64_t> available_usd_micros;  // none: no limit
  int64_t lifetime_spend_usd_micros = 0;
  bool enforcement_enabled = false;
  std::string updated_at;
};

struct GatewaySession {
  std::string api_base;  // without trailing '/'
  std::string access_token;
  std::string project_id;
  std::vector<GatewayModel> models;
  GatewayWallet wallet;
  std::chrono::steady_clock::time_point expires_at;
  std::optional<std::string> last_request_id;
};

struct GatewayStatus {
  bool signed_in = false;
  bool available = false;
  std::string provider = "tavo-gateway";
  std::optional<std::string> project_id;
  std::vector<GatewayModel> models;
  std::optional<GatewayWallet> wallet;
  std::string wallet_label;
  std::optional<std::string> last_request_id;
  std::optional<std::string> error;
};

support::Json to_json(const GatewayCapabilities& capabilities);
support::Json to_json(const GatewayModel& model);
support::Json to_json(const GatewayWallet& wallet);
support::Json to_json(const GatewayStatus& status);

// Readers of the gateway's answers: absent members take their defaults, a
// wrong type or a repeated member (in a strictly parsed document) fails.
[[nodiscard]] support::Result<GatewayModel> read_gateway_model(const support::Json& value);
[[nodiscard]] support::Result<GatewayWallet> read_gateway_wallet(const support::Json& value);
// The wallet endpoint's answer: one GatewayWallet object.
[[nodiscard]] support::Result<GatewayWallet> parse_gateway_wallet(std::string_view text);

// "USD $12.35", "内部不限额", "正在连接…" or "登录后可用".
std::string wallet_label(bool signed_in, const GatewaySession* session);

// The status for a sign-in flag and the current session (none: no session).
GatewayStatus make_gateway_status(bool signed_in, const GatewaySession* session);

}  // namespace gateway_bridge
