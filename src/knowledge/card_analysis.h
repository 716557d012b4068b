#pragma once
// A knowledge card written by a model: the whole source is analysed in
// groups of chunks, the partial results merged four at a time, and every
// quote checked word for word against the material it came from.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "knowledge/chunks.h"
#include "knowledge/records.h"
#include "knowledge_ai/analysis_budget.h"
#include "knowledge_ai/analysis_reply.h"
#include "knowledge_ai/settings.h"
#include "support/json.h"
#include "support/result.h"

namespace knowledge {

inline constexpr size_t kCardGroupChars = 10'000;
inline constexpr size_t kCardMaxGroups = 32;
inline constexpr size_t kCardMergeBatch = 4;

struct DraftCitation {
  std::string chunkId;
  std::string quote;
};

struct AiCardDraft {
  std::string title;
  std::string summary;
  std::vector<std::string> keyPoints;
  std::vector<std::string> tags;
  std::vector<DraftCitation> citations;
};

// A chunk id and the text its quotes may be taken from.
struct MaterialPair {
  std::string chunk_id;
  std::string text;
};

// Shared by every call of one card.
struct CardAnalysisContext {
  knowledge_ai::KnowledgeAiSettings settings;
  KnowledgeSource source;
  uint64_t generation = 0;  // the account generation when the card job started
  knowledge_ai::AnalysisClock::time_point deadline;
  std::string engine_label;  // fixed by the first answer

  // One model call with the given budget (run_knowledge_analysis in the app).
  std::function<support::Result<knowledge_ai::AnalysisReply>(const std::string& prompt,
                                                             knowledge_ai::AnalysisDuration budget)>
      analyze;
  std::function<uint64_t()> current_generation;
  std::function<knowledge_ai::AnalysisClock::time_point()> now = [] { return knowledge_ai::AnalysisClock::now(); };
};

struct AnalysedCard {
  AiCardDraft draft;
  std::string engine_label;
};

support::Json material_json(const std::vector<KnowledgeChunk>& group);
support::Json material_json(const std::vector<AiCardDraft>& partials);

std::string card_prompt(std::string_view task, std::string_view source_name, const support::Json& material);

[[nodiscard]] support::Result<AnalysedCard> analyze_in_groups(CardAnalysisContext& context,
                                                            const std::vector<KnowledgeChunk>& chunks);

[[nodiscard]] support::Result<AiCardDraft> request_card_draft(CardAnalysisContext& context, std::string_view task,
                                                            const support::Json& material,
                                                            const std::vector<MaterialPair>& pairs);

// Parses and checks one model answer against its material.
[[nodiscard]] support::Result<AiCardDraft> read_card_draft(std::string_view answer,
                                                         const std::vector<MaterialPair>& pairs);

[[nodiscard]] support::Result<std::vector<CardCitation>> resolve_card_citations(
    const std::vector<DraftCitation>& citations, const std::vector<KnowledgeChunk>& chunks,
    const KnowledgeSource& source);

}  // namespace knowledge
