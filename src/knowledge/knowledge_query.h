#pragma once
// Questions answered from the sources of one library: the best-matching
// chunks, a snippet of each, and an engine asked to answer only from them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/search.h"
#include "knowledge_ai/analysis_reply.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

inline constexpr size_t kQueryMatches = 5;
inline constexpr size_t kSnippetChars = 260;
inline constexpr size_t kSnippetLead = 70;

struct QueryMatch {
  std::string sourceId;
  std::string sourceName;
  std::string chunkId;
  std::string snippet;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  uint64_t score = 0;
};

struct QueryAnswer {
  std::string answer;
  std::vector<QueryMatch> matches;
  std::string provider;
  std::string model;
};

support::Json to_json(const QueryAnswer& answer);

// The window around the first matching term, whitespace collapsed.
std::string query_snippet(std::string_view chunk_text, const std::vector<std::string>& terms);

// The prompt that asks for an answer from the numbered fragments only.
std::string query_prompt(std::string_view question, const std::vector<QueryMatch>& matches);

// "已从 {} 份本地资料中找到 {} 个相关原文片段。…"
std::string count_answer(const std::vector<QueryMatch>& matches);

using QueryEngine = std::function<support::Result<knowledge_ai::AnalysisReply>(const std::string& prompt)>;

// The answer with the given store search and engine.
[[nodiscard]] support::Result<QueryAnswer> answer_query_with(const KnowledgeStore& store, std::string_view library_id,
                                                           std::string_view question, const QueryEngine& engine);

[[nodiscard]] support::Result<QueryAnswer> answer_knowledge_query(platform::App& app, std::string_view library_id,
                                                                std::string_view question);

}  // namespace knowledge
