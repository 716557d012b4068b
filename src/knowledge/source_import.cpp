#include "knowledge/source_import.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "knowledge/app_store.h"
#include "knowledge/chosen_path.h"
#include "knowledge/chunk_index.h"
#include "knowledge/job_lock.h"
#include "knowledge/library_sources.h"
#include "knowledge/source_names.h"
#include "knowledge/source_outcome.h"
#include "knowledge/source_text_file.h"
#include "knowledge/store_lock.h"
#include "knowledge/store_sweep.h"
#include "knowledge/text_input.h"
#include "knowledge/waiting_index.h"
#include "knowledge_parsing/source_text.h"
#include "platform/api/quitting.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLibraryFolders = {{
    {"files", "创建来源目录失败: {}"},
    {"content", "创建文本目录失败: {}"},
    {"index", "创建索引目录失败: {}"},
}};

// The absolute path with every link, "." and ".." resolved. The text is a
// path, or the URI form the chooser gives a path that is not UTF-8.
support::Result<fs::path> resolve_path(const std::string& text) {
  std::string path = chosen_path_bytes(text);
  // A NUL would cut the path short of what was asked for.
  if (path.find('\0') != std::string::npos) return support::fail(support::os_error_text(EINVAL));
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return support::fail(support::os_error_text(errno));
  return fs::path(resolved.get());
}

class Importer {
 public:
  Importer(platform::App& app, const KnowledgeStore& store, const std::string& library_id, Catalog& catalog)
      : app_(app),
        store_(store),
        library_id_(library_id),
        catalog_(catalog),
        files_dir_(open_store_folder(store, fmt::format("libraries/{}/files", library_id), false)) {}

  // Removes every file this import wrote, for an import that saves nothing.
  void remove_written() {
    for (const auto& relative : written_) {
      auto slash = relative.rfind('/');
      auto folder = open_store_folder(store_, relative.substr(0, slash), false);
      if (folder) ::unlinkat(folder->get(), relative.substr(slash + 1).c_str(), 0);
    }
    written_.clear();
  }

  void import_path(const std::string& path) {
    auto resolved = resolve_path(path);
    if (!resolved) return warn(fmt::format("无法读取 {}: {}", path, resolved.error()));
    std::string shown = support::utf8_lossy(resolved->native());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return warn(fmt::format("已跳过非文件项目: {}", shown));
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxImportBytes) return warn(fmt::format("{} 超过 100 MB，已跳过", shown));

    KnowledgeSource source;
    source.id = format_record_id();
    source.libraryId = library_id_;
    source.name = source_display_name(*resolved);
    source.extension = source_extension(*resolved);
    source.sizeBytes = size;
    source.sourcePath = shown;
    source.storageRelPath =
        fmt::format("libraries/{}/files/{}-{}", library_id_, source.id, sanitize_stored_name(source.name));

    auto stored = resolve_store_path(store_, source.storageRelPath);
    if (!stored) return warn(fmt::format("复制 {} 失败: {}", source.name, stored.error()));
    auto copied = files_dir_ ? support::copy_to_new_file_at(*resolved, files_dir_->get(), stored->filename().native(),
                                                            0666, kMaxImportBytes)
                             : support::fail(files_dir_.error());
    if (!copied) return warn(fmt::format("复制 {} 失败: {}", source.name, copied.error()));
    written_.push_back(source.storageRelPath);

    auto parsed = knowledge_parsing::parse_source_file(app_, *stored, source.extension, size, std::nullopt);
    // The app is ending: whatever cut the extraction short, the file is not
    // at fault. It is left out (the import saves nothing) and can be
    // imported again.
    if (!parsed && platform::quitting()) return;
    if (!parsed) {
      warn(fmt::format("{} 已保存，但文本提取失败: {}", source.name, parsed.error()));
      set_extraction_error(source, parsed.error());
    } else if (*parsed) {
      for (const auto& part : (*parsed)->warnings) warn(fmt::format("{} 已识别，但{}", source.name, part));
      store_text(source, **parsed);
    } else {
      set_nothing_found(source);
    }
    source.createdAt = support::unix_now_secs();
    catalog_.sources.push_back(std::move(source));
  }

  std::vector<std::string> take_warnings() { return std::move(warnings_); }

 private:
  void warn(std::string text) { warnings_.push_back(std::move(text)); }

  void store_text(KnowledgeSource& source, const knowledge_parsing::ParsedDocument& document) {
    std::string content = content_rel_path(source);
    auto path = resolve_store_path(store_, content);
    auto written = path ? replace_store_file(store_, content, document.text) : support::fail(path.error());
    if (!written) {
      warn(fmt::format("{} 已保存，但解析文本写入失败: {}", source.name, written.error()));
      return set_content_unwritten(source);
    }
    written_.push_back(content);
    source.status = kStatusReady;
    source.summary = summarize_text(document.text);
    source.parseMethod = document.method;
    source.charCount = support::count_scalars(document.text);
    source.pageCount = document.page_count;
    source.contentRelPath = content;

    // Indexed from the text in hand: it is the bytes just stored.
    auto index = index_text(store_, source, document.text);
    if (!index) {
      // Searched only with its chunks: it waits, saying so, for room.
      warn(fmt::format("{} 已识别，但建立检索索引失败: {}", source.name, index.error()));
      source.status = kStatusNeedsIndex;
      source.summary = fmt::format("{}{}", kNeedsIndexSummaryPrefix, index.error());
      return;
    }
    written_.push_back(*source.indexRelPath);
  }

  platform::App& app_;
  const KnowledgeStore& store_;
  const std::string& library_id_;
  Catalog& catalog_;
  support::Result<support::UniqueFd> files_dir_;
  std::vector<std::string> warnings_;
  std::vector<std::string> written_;  // relative to the store
};

}  // namespace

support::Result<ImportResult> import_sources(platform::App& app, const std::string& library_id,
                                             const std::vector<std::string>& paths) {
  auto guard = TRY(try_lock_knowledge_jobs());
  TRY(validate_knowledge_id(library_id));
  auto store = TRY(app_knowledge_store(app));
  auto writing = TRY(lock_store_for_writing(store));
  auto catalog = TRY(load_catalog(store));
  if (!find_library(catalog, library_id)) return support::fail(std::string(kLibraryMissingText));

  // What an earlier import left when it was killed or failed would
  // otherwise fill the disk for good.
  sweep_unrecorded_files(store, catalog);
  // Saved with this import's sources.
  index_waiting_sources(store, catalog);

  for (const auto& [folder, error_text] : kLibraryFolders) {
    auto made = open_store_folder(store, fmt::format("libraries/{}/{}", library_id, folder), true);
    if (!made) return support::fail(fmt::format(fmt::runtime(error_text), made.error()));
  }

  Importer importer(app, store, library_id, catalog);
  for (size_t i = 0; i < paths.size() && i < kMaxImportPaths && !platform::quitting(); ++i)
    importer.import_path(paths[i]);
  if (platform::quitting()) {
    // Cut short by the app's end: nothing of it is recorded, nothing blamed.
    importer.remove_written();
    return support::fail(std::string(kImportStoppedByQuitText));
  }

  touch_library(catalog, library_id);
  if (auto saved = save_catalog(store, catalog); !saved) {
    // Nothing records them: leaving them would only fill the disk.
    importer.remove_written();
    return support::fail(saved.error());
  }
  return ImportResult{TRY(list_library_sources(store, library_id)), importer.take_warnings()};
}

support::Json import_result_json(const ImportResult& result) {
  support::Json warnings = support::Json::array();
  for (const auto& w : result.warnings) warnings.push_back(w);
  return support::Json{{"sources", sources_json(result.sources)}, {"warnings", std::move(warnings)}};
}

}  // namespace knowledge
