/*
 * Runs one analysis prompt on the engine named by the provider setting, within a single deadline.
 * application_engines binds the real harness, Ollama and gateway calls.
 * dispatch_knowledge_analysis takes the engine set, including its clock, as a parameter.
 */
#include "knowledge_ai/knowledge_analysis.h"

#include <algorithm>

#include "knowledge_ai/gateway_chat.h"
#include "knowledge_ai/harness_run.h"
#include "knowledge_ai/ollama_chat.h"

namespace knowledge_ai {

using support::fail;

AnalysisEngines application_engines(platform::App& app, const KnowledgeAiSettings& settings) {
  AnalysisEngines engines;
  // The harness and gateway calls capture app by reference, so the returned engines must not
  // outlive it; settings are copied.
  engines.harness = [&app](const std::string& prompt, AnalysisDuration left) {
    return run_headless_harness(app, prompt, left);
  };
  engines.ollama = [settings](const std::string& prompt, AnalysisDuration left) {
    return call_ollama_chat(settings, prompt, left);
  };
  engines.gateway = [&app, settings](const std::string& prompt, AnalysisDuration left) {
    return call_gateway_chat(app, settings, prompt, left);
  };
  return engines;
}

support::Result<AnalysisReply> dispatch_knowledge_analysis(const AnalysisEngines& engines,
                                                           const KnowledgeAiSettings& settings,
                                                           const std::string& prompt, AnalysisDuration budget) {
  // The budget is capped at 150 s: a 10-minute budget gives now + 150 s, while a 30 s budget gives
  // now + 30 s.
  const auto deadline = engines.now() + std::min<AnalysisDuration>(budget, kAnalysisCallCap);
  auto left = [&] { return remaining_budget(deadline, engines.now()); };
  const std::string& provider = settings.provider;

  if (provider == "auto") {
    // The time left is checked before every engine call. If the harness uses up the deadline,
    // Ollama is never called and the budget error is returned instead of the harness error.
    auto harness = engines.harness(prompt, TRY(left()));
    if (harness) return harness;
    // "auto" falls back to Ollama only when an Ollama model is configured; when both engines fail,
    // their errors are joined with "；".
    if (settings.ollama_model.empty()) return harness;
    auto ollama = engines.ollama(prompt, TRY(left()));
    if (ollama) return ollama;
    return fail(harness.error() + "；" + ollama.error());
  }
  // "local" mode fails at once without calling any engine.
  if (provider == "local") return fail(std::string(kLocalModeText));
  if (provider == "ollama") return engines.ollama(prompt, TRY(left()));
  if (provider == "harness") return engines.harness(prompt, TRY(left()));
  if (provider == "gateway") return engines.gateway(prompt, TRY(left()));
  return fail("不支持的知识模型提供方");
}

support::Result<AnalysisReply> run_knowledge_analysis(platform::App& app, const KnowledgeAiSettings& settings,
                                                      const std::string& prompt, AnalysisDuration budget) {
  return dispatch_knowledge_analysis(application_engines(app, settings), settings, prompt, budget);
}

}  // namespace knowledge_ai
