#pragma once
// One analysis prompt on the engine the knowledge-model settings name, within
// a time budget of at most 150 s.
#include <functional>
#include <string>

#include "knowledge_ai/analysis_budget.h"
#include "knowledge_ai/analysis_reply.h"
#include "knowledge_ai/settings.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr std::string_view kLocalModeText = "当前使用纯本地结构化模式";

// The three engines, each given the prompt and the time left.
struct AnalysisEngines {
  using Engine = std::function<support::Result<AnalysisReply>(const std::string& prompt, AnalysisDuration left)>;
  Engine harness;
  Engine ollama;
  Engine gateway;
  std::function<AnalysisClock::time_point()> now = [] { return AnalysisClock::now(); };
};

// The engines of the running application.
AnalysisEngines application_engines(platform::App& app, const KnowledgeAiSettings& settings);

[[nodiscard]] support::Result<AnalysisReply> dispatch_knowledge_analysis(const AnalysisEngines& engines,
                                                                       const KnowledgeAiSettings& settings,
                                                                       const std::string& prompt,
                                                                       AnalysisDuration budget);

[[nodiscard]] support::Result<AnalysisReply> run_knowledge_analysis(platform::App& app,
                                                                  const KnowledgeAiSettings& settings,
                                                                  const std::string& prompt, AnalysisDuration budget);

}  // namespace knowledge_ai
