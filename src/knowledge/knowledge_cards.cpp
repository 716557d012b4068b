/*
 * Builds, lists and removes knowledge cards for a library's sources. Generation takes the job
 * lock, then the store's write lock, loads the catalog and reads the source's recognized text. It
 * first fills a card by local rules: sentence key points, heading tags, a file-name title and a
 * leading summary. Unless the provider is "local", a grouped model analysis over the source's
 * chunks replaces those fields and adds checked citations. The card is appended, the whole catalog
 * is saved, and the library's cards come back newest first with the new one moved to the front.
 */
#include "knowledge/knowledge_cards.h"

#include <algorithm>
#include <iterator>
#include <chrono>

#include <fmt/format.h>

#include "account/account_state.h"
#include "knowledge/app_store.h"
#include "knowledge/card_analysis.h"
#include "knowledge/chunk_index.h"
#include "knowledge/job_lock.h"
#include "knowledge/library_sources.h"
#include "knowledge/record_json.h"
#include "knowledge/source_names.h"
#include "knowledge/store_lock.h"
#include "knowledge/text_input.h"
#include "knowledge_ai/knowledge_analysis.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge {

using support::fail;
using support::Result;

namespace {

constexpr std::chrono::seconds kCardDeadline{1200};
constexpr size_t kMaxLocalPoints = 6;
constexpr size_t kMaxHeadingTags = 4;

// Matches a full-width or ASCII sentence end, or a newline, at byte i and reports its byte length
// so the caller can skip it; the full-width full stop, for example, is three bytes in UTF-8.
bool is_terminator(std::string_view text, size_t i, size_t& length) {
  for (std::string_view t : {"。", "？", "！", "\n", "!", ".", "?"}) {
    if (text.substr(i, t.size()) == t) {
      length = t.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> local_key_points(std::string_view text) {
  std::vector<std::string> points;
  size_t start = 0;
  // Keeps a folded sentence only while fewer than six are taken, only if it has 18 to 220 code
  // points, and only if it is not already present; a 10-character fragment is dropped.
  auto take = [&](std::string_view sentence) {
    if (points.size() >= kMaxLocalPoints) return;
    std::string folded = fold_whitespace(sentence);
    size_t chars = support::count_scalars(folded);
    if (chars < 18 || chars > 220) return;
    if (std::find(points.begin(), points.end(), folded) != points.end()) return;
    points.push_back(std::move(folded));
  };
  // Steps by whole code points so a terminator is never matched inside a multibyte character; the
  // text after the last terminator is tried once more below.
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (is_terminator(text, i, length)) {
      take(text.substr(start, i - start));
      i += length;
      start = i;
    } else {
      i += support::code_point_at(text, i).length;
    }
  }
  take(text.substr(start));
  if (points.empty()) points.push_back(summarize_text(text));
  return points;
}

std::vector<std::string> local_tags(std::string_view extension, std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;
  // Scans line by line and stops after four heading tags; a line counts when its trimmed form
  // starts with '#'.
  while (start <= text.size() && tags.size() < kMaxHeadingTags) {
    size_t end = text.find('\n', start);
    std::string_view line = support::trim_unicode(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty() && line.front() == '#') {
      // Drops all leading '#' marks. A line of only marks becomes empty and yields no tag, since a
      // tag needs at least two code points after trimming and cutting to 18.
      line.remove_prefix(line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#'));
      std::string tag(support::first_scalars(support::trim_unicode(line), 18));
      if (support::count_scalars(tag) >= 2 && std::find(tags.begin(), tags.end(), tag) == tags.end())
        tags.push_back(std::move(tag));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The extension is added even after four heading tags, so up to five tags can come back.
  // Whenever exactly one tag results, for example the extension alone, a fixed label is put before
  // it.
  if (!extension.empty()) tags.emplace_back(extension);
  if (tags.size() == 1) tags.insert(tags.begin(), "本地知识");
  return tags;
}

std::string local_card_title(std::string_view name) {
  // stem drops only the last extension, so "notes.tar.gz" gives "notes.tar"; an empty stem falls
  // back to the whole name.
  std::string stem = std::filesystem::path(std::string(name)).stem().string();
  if (stem.empty()) stem = name;
  return std::string(support::first_scalars(stem, 80));
}

std::string local_card_summary(std::string_view text) {
  return std::string(support::first_scalars(fold_whitespace(text), 360));
}

std::string card_content(std::string_view summary, const std::vector<std::string>& key_points,
                         std::string_view source_name) {
  std::vector<std::string> lines;
  for (const auto& point : key_points) lines.push_back("- " + point);
  return fmt::format("## 摘要\n\n{}\n\n## 要点\n\n{}\n\n## 来源\n\n- {}", summary, fmt::join(lines, "\n"), source_name);
}

support::Json cards_json(const std::vector<KnowledgeCard>& cards) {
  support::Json out = support::Json::array();
  for (const auto& card : cards) out.push_back(record_to_json(card));
  return out;
}

std::vector<KnowledgeCard> library_cards(const Catalog& catalog, std::string_view library_id) {
  std::vector<KnowledgeCard> cards;
  for (const auto& card : catalog.cards)
    if (card.libraryId == library_id) cards.push_back(card);
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return cards;
}

Result<std::vector<KnowledgeCard>> list_library_cards(platform::App& app, std::string_view library_id) {
  TRY(validate_knowledge_id(library_id));
  auto store = TRY(app_knowledge_store(app));
  auto catalog = TRY(load_catalog(store));
  return library_cards(catalog, library_id);
}

Result<std::vector<KnowledgeCard>> generate_knowledge_card(platform::App& app, std::string_view source_id) {
  // The job lock is taken first and the store's write lock after it, and both are held until
  // return. A busy or broken job lock therefore fails at once, without touching the store.
  auto guard = TRY(try_lock_knowledge_jobs());
  TRY(validate_knowledge_id(source_id));
  auto store = TRY(app_knowledge_store(app));
  auto writing = TRY(lock_store_for_writing(store));
  auto catalog = TRY(load_catalog(store));
  auto found = std::find_if(catalog.sources.begin(), catalog.sources.end(),
                            [&](const auto& s) { return s.id == source_id; });
  if (found == catalog.sources.end()) return fail("知识来源不存在");
  const KnowledgeSource source = *found;
  if (!source.contentRelPath) return fail("需要先完成文字识别，才能生成卡片");
  auto content_path = TRY(resolve_store_path(store, *source.contentRelPath));
  auto bytes = support::read_file(content_path);
  if (!bytes) return fail(fmt::format("读取来源文本失败: {}", bytes.error()));
  // Text that is not valid UTF-8 is refused here, because the sentence and tag scans walk it by
  // code points.
  if (!support::is_valid_utf8(*bytes)) return fail("读取来源文本失败: stream did not contain valid UTF-8");
  const std::string& text = *bytes;

  KnowledgeCard card;
  card.title = local_card_title(source.name);
  card.summary = local_card_summary(text);
  card.keyPoints = local_key_points(text);
  card.tags = local_tags(source.extension, text);

  auto settings = knowledge_ai::load_knowledge_ai_settings(app);
  const auto deadline = knowledge_ai::AnalysisClock::now() + kCardDeadline;
  auto& account = account::account_state(app);
  // The generation read now goes into the context together with a callback that reads the live
  // value, so the analysis can compare the two later.
  const uint64_t generation = account.generation.load();

  // With the local provider the rule-based fields stand and no chunks are loaded. Any other
  // provider overwrites title, summary, key points and tags with the model's draft. A failed
  // analysis or citation check fails the job before the catalog is saved.
  if (settings.provider == "local") {
    card.generator = kLocalGenerator;
    card.analysisNote = kLocalCardNote;
  } else {
    auto chunks = TRY(load_source_chunks(store, source));
    CardAnalysisContext context;
    context.settings = settings;
    context.source = source;
    context.generation = generation;
    context.deadline = deadline;
    context.current_generation = [&account] { return account.generation.load(); };
    context.analyze = [&app, settings](const std::string& prompt, knowledge_ai::AnalysisDuration budget) {
      return knowledge_ai::run_knowledge_analysis(app, settings, prompt, budget);
    };
    auto analysed = TRY(analyze_in_groups(context, chunks));
    card.citations = TRY(resolve_card_citations(analysed.draft.citations, chunks, source));
    card.title = std::move(analysed.draft.title);
    card.summary = std::move(analysed.draft.summary);
    card.keyPoints = std::move(analysed.draft.keyPoints);
    card.tags = std::move(analysed.draft.tags);
    card.generator = std::move(analysed.engine_label);
    card.analysisNote =
        fmt::format("已分段分析全部 {} 个文本片段；引用摘录已核对原文，AI 摘要仍需人工复核。", chunks.size());
  }

  card.content = card_content(card.summary, card.keyPoints, source.name);
  const uint64_t now = support::unix_now_secs();
  (void)TRY(knowledge_ai::remaining_budget(deadline));
  card.id = format_record_id();
  card.libraryId = source.libraryId;
  card.sourceId = source.id;
  card.status = "draft";
  card.createdAt = card.updatedAt = now;
  catalog.cards.push_back(card);
  for (auto& library : catalog.libraries)
    if (library.id == source.libraryId) library.updatedAt = now;
  TRY(save_catalog(store, catalog));
  // Times are in seconds and ties keep catalog order, where the new card is
  // last; the caller takes the first card as the new one.
  auto cards = library_cards(catalog, source.libraryId);
  auto made = std::find_if(cards.begin(), cards.end(), [&](const KnowledgeCard& c) { return c.id == card.id; });
  // Rotating just this element to the front keeps the others in order; [A, B, New] with equal
  // times becomes [New, A, B].
  if (made != cards.end()) std::rotate(cards.begin(), made, std::next(made));
  return cards;
}

Result<std::vector<KnowledgeCard>> remove_knowledge_card(platform::App& app, std::string_view card_id) {
  auto guard = TRY(try_lock_knowledge_jobs());
  TRY(validate_knowledge_id(card_id));
  auto store = TRY(app_knowledge_store(app));
  auto writing = TRY(lock_store_for_writing(store));
  auto catalog = TRY(load_catalog(store));
  auto found = std::find_if(catalog.cards.begin(), catalog.cards.end(), [&](const auto& c) { return c.id == card_id; });
  if (found == catalog.cards.end()) return fail("知识卡片不存在");
  std::string library_id = found->libraryId;
  // Only the card record leaves the catalog; the library's updatedAt is left as it was.
  catalog.cards.erase(found);
  TRY(save_catalog(store, catalog));
  return library_cards(catalog, library_id);
}

}  // namespace knowledge
