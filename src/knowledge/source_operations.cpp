/*
 * Runs jobs on one stored source. Each job finds the source by id through load_source, which loads
 * the catalog. The jobs that change the store (reprocess, remove) first take the job lock, then
 * the store's write lock. They change the record, save the catalog and then list the library's
 * sources again. The write lock lives in LoadedSource, so it lasts as long as the catalog the job
 * edits and saves. A retried extraction that still finds no text updates the record through
 * record_no_text.
 */
#include "knowledge/source_operations.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "knowledge/app_store.h"
#include "knowledge/chunk_index.h"
#include "knowledge/job_lock.h"
#include "knowledge/library_sources.h"
#include "knowledge/source_names.h"
#include "knowledge/source_outcome.h"
#include "knowledge/source_text_file.h"
#include "knowledge/store_lock.h"
#include "knowledge/text_input.h"
#include "knowledge_parsing/source_text.h"
#include "platform/api/quitting.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge {
namespace {

// source() indexes into the catalog this struct owns, so it still finds the record after the
// struct is moved.
struct LoadedSource {
  std::optional<StoreWriteLock> writing;  // for the jobs that change the store
  KnowledgeStore store;
  Catalog catalog;
  size_t index;  // of the source in catalog.sources
  KnowledgeSource& source() { return catalog.sources[index]; }
};

support::Result<LoadedSource> load_source(platform::App& app, const std::string& source_id, bool for_writing = false) {
  TRY(validate_knowledge_id(source_id));
  auto store = TRY(app_knowledge_store(app));
  std::optional<StoreWriteLock> writing;
  if (for_writing) writing.emplace(TRY(lock_store_for_writing(store)));
  auto catalog = TRY(load_catalog(store));
  auto* source = TRY(find_source(catalog, source_id));
  // The position is taken from the pointer before the catalog is moved into the result; the
  // pointer is not used afterwards.
  size_t index = static_cast<size_t>(source - catalog.sources.data());
  return LoadedSource{std::move(writing), std::move(store), std::move(catalog), index};
}

// A source without text that is read again and still gives none records
// what this build says of it, as an import would: a record an earlier build
// wrote (another reason, or a retry that cannot help) does not outlive the
// retry. A source with text keeps it; a source waiting for OCR keeps waiting
// when the retry failed for a passing reason.
void record_no_text(LoadedSource& loaded, const knowledge_parsing::ParseOutcome& parsed) {
  auto& source = loaded.source();
  // Nothing changes for a source that has text, or when the app is ending, since the failure then
  // says nothing of the file.
  if (source_has_text(source) || platform::quitting()) return;
  // A parse failing with kUnsupportedOcrModeText leaves the record as it is.
  if (!parsed && parsed.error() == knowledge_parsing::kUnsupportedOcrModeText) return;
  // Built on a copy so that the catalog is touched and saved only when the new record differs from
  // the stored one.
  KnowledgeSource now = source;
  if (parsed) {
    set_nothing_found(now);
  } else {
    set_extraction_error(now, parsed.error());
    // A source waiting for OCR keeps waiting when the retry's error would mark it failed.
    if (source.status == kStatusNeedsOcr && now.status == kStatusFailed) return;
  }
  if (now == source) return;
  source = std::move(now);
  touch_library(loaded.catalog, source.libraryId);
  // The retry's own answer is its failure; a record that cannot be saved
  // stays as it was.
  (void)save_catalog(loaded.store, loaded.catalog);
}

}  // namespace

support::Result<std::string> read_source_text(platform::App& app, const std::string& source_id) {
  auto loaded = TRY(load_source(app, source_id));
  const auto& source = loaded.source();
  // Without contentRelPath no extracted text exists to read.
  if (!source.contentRelPath) return support::fail("该文件尚未完成本地文字识别");
  auto path = TRY(resolve_store_path(loaded.store, *source.contentRelPath));
  auto text = support::read_file(path);
  if (!text) return support::fail(fmt::format("读取来源文本失败: {}", text.error()));
  // The stored text is returned only when it is valid UTF-8.
  if (!support::is_valid_utf8(*text)) return support::fail("读取来源文本失败: stream did not contain valid UTF-8");
  return text;
}

support::Result<std::string> source_preview_path(platform::App& app, const std::string& source_id) {
  auto loaded = TRY(load_source(app, source_id));
  const auto& source = loaded.source();
  if (source.extension != "pdf") return support::fail("当前仅支持 PDF 原文预览");
  auto path = TRY(resolve_store_path(loaded.store, source.storageRelPath));
  struct stat st {};
  // stat follows links; the stored copy must be a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return support::fail("PDF 原文件不存在，请重新导入");
  // The path is returned as text, so it must be valid UTF-8.
  if (!support::is_valid_utf8(path.native())) return support::fail("PDF 文件路径无法用于预览");
  return path.native();
}

support::Result<std::vector<KnowledgeSource>> reprocess_source(platform::App& app, const std::string& source_id,
                                                               const std::optional<std::string>& ocr_mode) {
  // The job lock comes before the store's write lock that load_source takes, in the same order as
  // import_sources.
  auto guard = TRY(try_lock_knowledge_jobs());
  auto loaded = TRY(load_source(app, source_id, /*for_writing=*/true));
  auto& source = loaded.source();
  auto stored = TRY(resolve_store_path(loaded.store, source.storageRelPath));

  auto outcome = knowledge_parsing::parse_source_file(app, stored, source.extension, source.sizeBytes, ocr_mode);
  // A failed parse and a parse with no document both go through record_no_text; the empty case
  // reports kStillNoTextText, a failure its own error.
  if (!outcome || !*outcome) {
    record_no_text(loaded, outcome);
    return support::fail(outcome ? std::string(kStillNoTextText) : outcome.error());
  }
  auto& parsed = *outcome;

  std::string content = content_rel_path(source);
  (void)TRY(resolve_store_path(loaded.store, content));
  // Opened with creation allowed, so the text can be written even when the content folder does not
  // exist yet.
  auto folder = open_store_folder(loaded.store, fmt::format("libraries/{}/content", source.libraryId),
                                             true);
  if (!folder) return support::fail(fmt::format("创建文本目录失败: {}", folder.error()));
  if (auto written = replace_store_file(loaded.store, content, parsed->text); !written)
    return support::fail(fmt::format("保存识别文本失败: {}", written.error()));
  // A failed index returns here, before any field of the record changes, so the saved catalog
  // keeps its earlier index fields.
  auto index = TRY(write_chunk_index(loaded.store, source, parsed->text));

  source.status = kStatusReady;
  source.summary = summarize_text(parsed->text);
  source.parseMethod = parsed->method;
  source.pageCount = parsed->page_count;
  source.charCount = support::count_scalars(parsed->text);
  source.contentRelPath = std::move(content);
  source.indexRelPath = std::move(index.indexRelPath);
  source.chunkCount = index.chunkCount;
  source.processedAt = support::unix_now_secs();
  std::string library_id = source.libraryId;

  touch_library(loaded.catalog, library_id);
  TRY(save_catalog(loaded.store, loaded.catalog));
  return list_library_sources(loaded.store, library_id);
}

support::Result<std::vector<KnowledgeSource>> remove_source(platform::App& app, const std::string& source_id) {
  auto guard = TRY(try_lock_knowledge_jobs());
  auto loaded = TRY(load_source(app, source_id, /*for_writing=*/true));
  // The record is moved out before the erase, so its id, library and paths stay usable for
  // deleting files and cards.
  KnowledgeSource removed = std::move(loaded.source());
  auto& catalog = loaded.catalog;
  catalog.sources.erase(catalog.sources.begin() + static_cast<std::ptrdiff_t>(loaded.index));

  delete_source_files(loaded.store, removed);
  // Cards made from the source are dropped with it, in the same catalog save.
  std::erase_if(catalog.cards, [&](const KnowledgeCard& card) { return card.sourceId == removed.id; });
  touch_library(catalog, removed.libraryId);
  TRY(save_catalog(loaded.store, catalog));
  return list_library_sources(loaded.store, removed.libraryId);
}

}  // namespace knowledge
