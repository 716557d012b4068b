#pragma once
// Adapting a client's chat-completion request to the gateway model it names,
// and turning a plain answer into the event stream a streaming client expects.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace gateway_bridge {

inline constexpr std::string_view kModelPrefix = "tavo-gateway:";
inline constexpr long kMaxBudgetMs = 150000;

// The budget header's milliseconds: digits with one optional leading '+',
// 1 to 150000; anything else is "知识分析时间预算无效".
[[nodiscard]] support::Result<std::chrono::milliseconds> parse_time_budget(std::string_view text);

// Whether a value holds an image part anywhere inside it.
bool contains_image_input(const nlohmann::json& value);

// True only for a JSON object whose `stream` is the boolean true.
bool request_wants_stream(std::string_view body);

// The body to forward upstream (objects with sorted members), or the text
// the client is answered with.
[[nodiscard]] support::Result<std::string> prepare_gateway_request(std::string_view body,
                                                                   const std::vector<GatewayModel>& models);

// A plain chat completion as three chunk events and "data: [DONE]".
[[nodiscard]] support::Result<std::string> completion_to_sse(std::string_view body);

}  // namespace gateway_bridge
