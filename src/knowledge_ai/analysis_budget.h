#pragma once
// The time budget of knowledge analysis: one deadline per call (and per
// card), measured on the monotonic clock.
#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace knowledge_ai {

using AnalysisClock = std::chrono::steady_clock;
using AnalysisDuration = AnalysisClock::duration;

// No analysis call is given more than this, whatever budget it was handed.
inline constexpr std::chrono::seconds kAnalysisCallCap{150};

inline constexpr std::string_view kBudgetExhaustedText =
    "知识分析已达到总时间上限，已停止；未保存半成品，请拆分资料后重试";

// The time left until the deadline; nothing left at all is the budget error.
[[nodiscard]] support::Result<AnalysisDuration> remaining_budget(AnalysisClock::time_point deadline,
                                                               AnalysisClock::time_point now = AnalysisClock::now());

}  // namespace knowledge_ai
