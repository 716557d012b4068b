/*
 * Returns the time left before an analysis deadline; at or past it, the budget error.
 */
#include "knowledge_ai/analysis_budget.h"

namespace knowledge_ai {

support::Result<AnalysisDuration> remaining_budget(AnalysisClock::time_point deadline, AnalysisClock::time_point now) {
  if (now >= deadline) return support::fail(std::string(kBudgetExhaustedText));
  return deadline - now;
}

}  // namespace knowledge_ai
