#include "knowledge/store_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "knowledge/job_lock.h"
#include "knowledge/store_lock.h"
#include "knowledge/waiting_index.h"
#include "platform/api/app.h"
#include "support/console.h"
#include "support/files.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

bool is_record_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A name the store gives in one of a library's folders, and whether it is
// a temporary file (always a leftover once no job runs).
struct OwnName {
  bool ours = false;
  bool temporary = false;
};

// files/: "<source id>-<safe name>"; content/: "<source id>.txt";
// index/: "<source id>.json"; the last two with ".tmp" while being written.
OwnName classify(std::string_view folder, std::string_view name) {
  if (name.size() < 32 || !is_record_id(name.substr(0, 32))) return {};
  std::string_view rest = name.substr(32);
  if (folder == "files") return {rest.size() > 1 && rest.front() == '-', false};
  std::string_view ext = folder == "content" ? ".txt" : ".json";
  if (rest == ext) return {true, false};
  if (rest.size() == ext.size() + 4 && rest.starts_with(ext) && rest.ends_with(".tmp")) return {true, true};
  return {};
}

// Every file a record names, as a path inside the store.
std::set<std::string> recorded_paths(const KnowledgeStore& store, const Catalog& catalog) {
  std::set<std::string> out;
  auto add = [&](const std::optional<std::string>& relative) {
    if (!relative) return;
    if (auto path = resolve_store_path(store, *relative)) out.insert(path->lexically_normal().native());
  };
  for (const auto& source : catalog.sources) {
    add(source.storageRelPath);
    add(source.contentRelPath);
    add(source.indexRelPath);
  }
  return out;
}

void sweep_folder(const KnowledgeStore& store, const std::string& library, std::string_view folder,
                  const std::set<std::string>& recorded) {
  std::string relative = fmt::format("libraries/{}/{}", library, folder);
  auto dir_fd = open_store_folder(store, relative, false);
  if (!dir_fd) return;
  int listing_fd = ::dup(dir_fd->get());
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  fs::path base = (store.root() / relative).lexically_normal();
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    OwnName own = classify(folder, name);
    if (!own.ours) continue;
    if (!own.temporary && recorded.contains((base / name).native())) continue;
    struct stat st {};
    if (::fstatat(dir_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A folder under one of our names is not ours to empty.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    ::unlinkat(dir_fd->get(), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

void sweep_unrecorded_files(const KnowledgeStore& store, const Catalog& catalog) {
  remove_stale_catalog_temp(store);
  auto recorded = recorded_paths(store, catalog);
  for (const auto& library : catalog.libraries) {
    // An id that could name another folder is never used as one.
    if (!is_record_id(library.id)) continue;
    for (std::string_view folder : {"files", "content", "index"}) sweep_folder(store, library.id, folder, recorded);
  }
}

void tidy_knowledge_store_at_start(platform::App& app) {
  auto data = app.app_data_dir();
  if (!data) return;
  auto root = *data / "knowledge";
  if (auto narrowed = support::narrow_folder_mode(root, 0700); !narrowed)
    support::write_stderr_line(fmt::format("[knowledge] cannot narrow {}: {}", root.string(), narrowed.error()));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

  auto guard = try_lock_knowledge_jobs();
  if (!guard) return;
  KnowledgeStore store(root);
  // Another process writing the store sweeps before its own imports.
  auto writing = try_lock_store_for_writing(store);
  if (!writing || !*writing) return;
  auto catalog = load_catalog(store);
  // A catalog that cannot be read says nothing about which files are kept.
  if (!catalog) return;
  sweep_unrecorded_files(store, *catalog);
  // Sources a full disk left without their index, now that there may be room.
  if (index_waiting_sources(store, *catalog))
    if (auto saved = save_catalog(store, *catalog); !saved)
      support::write_stderr_line(fmt::format("[knowledge] cannot record the indexed sources: {}", saved.error()));
}

}  // namespace knowledge
