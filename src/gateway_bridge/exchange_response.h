#pragma once
// The session exchange's answer: its strict reading, the chat models kept
// from it and the checks it must pass before it is trusted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace gateway_bridge {

struct ExchangeResponse {
  std::string provider;
  std::string api_base;
  std::string access_token;
  std::string token_type;
  uint64_t expires_in = 0;
  std::string project_id;
  std::vector<GatewayModel> models;
  GatewayWallet wallet;
};

// All eight members are required (a null wallet too); others are ignored.
[[nodiscard]] support::Result<ExchangeResponse> parse_exchange_response(std::string_view text);

// The callable chat models, in the order received.
std::vector<GatewayModel> retain_chat_models(std::vector<GatewayModel> models);

// The first failing rule's text. `trusted_api_base` is the gateway origin
// followed by "/v1"; `chat_models` what retain_chat_models kept.
[[nodiscard]] support::Status validate_exchange_response(const ExchangeResponse& response,
                                                         const std::vector<GatewayModel>& chat_models,
                                                         std::string_view trusted_api_base);

// The address without any trailing '/'.
std::string without_trailing_slashes(std::string_view address);

}  // namespace gateway_bridge
