#pragma once
// Knowledge cards of a library: listing, generation (by the local structured
// generator or by a model with verified citations) and removal.
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

inline constexpr std::string_view kLocalGenerator = "local-structure-v2";
inline constexpr std::string_view kLocalCardNote =
    "本地规则摘录，摘要为开头节选；未进行全文 AI 分析，也未生成模型引用。";

// Up to six distinct sentences of 18 to 220 characters; the text's summary
// when there is none.
std::vector<std::string> local_key_points(std::string_view text);
// Up to four heading tags, the extension, and "本地知识" before a lone tag.
std::vector<std::string> local_tags(std::string_view extension, std::string_view text);
// The stored name without its last extension, cut to 80 characters.
std::string local_card_title(std::string_view name);
// White space folded, cut to 360 characters.
std::string local_card_summary(std::string_view text);

std::string card_content(std::string_view summary, const std::vector<std::string>& key_points,
                         std::string_view source_name);

support::Json cards_json(const std::vector<KnowledgeCard>& cards);

// The library's cards, newest first (equal times in catalog order).
std::vector<KnowledgeCard> library_cards(const Catalog& catalog, std::string_view library_id);

[[nodiscard]] support::Result<std::vector<KnowledgeCard>> list_library_cards(platform::App& app,
                                                                           std::string_view library_id);
[[nodiscard]] support::Result<std::vector<KnowledgeCard>> generate_knowledge_card(platform::App& app,
                                                                                std::string_view source_id);
[[nodiscard]] support::Result<std::vector<KnowledgeCard>> remove_knowledge_card(platform::App& app,
                                                                              std::string_view card_id);

}  // namespace knowledge
