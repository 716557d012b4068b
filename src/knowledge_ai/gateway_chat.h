#pragma once
// One analysis prompt answered by a gateway chat model through the loopback
// gateway bridge.
#include <optional>
#include <string>

#include "gateway_bridge/gateway_records.h"
#include "knowledge_ai/analysis_budget.h"
#include "knowledge_ai/analysis_reply.h"
#include "knowledge_ai/settings.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr uint64_t kGatewayMaxTokens = 4096;

// The request with a status snapshot and bridge address already taken.
[[nodiscard]] support::Result<AnalysisReply> call_gateway_chat_with(const gateway_bridge::GatewayStatus& status,
                                                                  const std::optional<std::string>& bridge_base,
                                                                  const KnowledgeAiSettings& settings,
                                                                  const std::string& prompt, AnalysisDuration left);

[[nodiscard]] support::Result<AnalysisReply> call_gateway_chat(platform::App& app, const KnowledgeAiSettings& settings,
                                                             const std::string& prompt, AnalysisDuration left);

// The bridge's budget header: the time left minus 500 ms, at least 1.
std::string knowledge_timeout_header(AnalysisDuration left);

}  // namespace knowledge_ai
