#pragma once
// One analysis prompt answered by a local Ollama server.
#include <cstddef>
#include <initializer_list>
#include <string>

#include "support/json.h"

#include "knowledge_ai/analysis_budget.h"
#include "knowledge_ai/analysis_reply.h"
#include "knowledge_ai/settings.h"
#include "support/result.h"

namespace knowledge_ai {

inline constexpr long kOllamaChatConnectTimeoutMs = 2000;
// The most of an Ollama answer (chat or model list) that is read: 8 MiB.
inline constexpr size_t kOllamaBodyLimit = 8'388'608;

[[nodiscard]] support::Result<AnalysisReply> call_ollama_chat(const KnowledgeAiSettings& settings,
                                                            const std::string& prompt, AnalysisDuration left);

// At least one millisecond: a total time-out of 0 would mean no limit.
long timeout_millis(AnalysisDuration left);

// The string at a path of object members, trimmed; empty when any step is
// missing or of another type.
std::string trimmed_string_at(const support::Json& value, std::initializer_list<const char*> path);

}  // namespace knowledge_ai
