#pragma once
// Parsed chunks of the sources and the parsed catalog, kept between searches.
// One cache serves every store of a folder in the process. The store's
// writers report each write, and a catalog is read again when its file
// changes, so nothing is looked at on disk while neither happened; chunks of
// sources the catalog no longer holds ready are dropped when it is saved.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/chunk_filter.h"
#include "knowledge/chunks.h"
#include "knowledge/file_identity.h"
#include "knowledge/lowered_text.h"
#include "knowledge/records.h"
#include "support/result.h"

namespace knowledge {

class KnowledgeStore;
class SearchSnapshot;

// What a search needs of a chunk; hits name the source from the catalog.
struct SearchableChunk {
  std::string id;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  LoweredText text;
};

struct SearchableChunks {
  std::vector<SearchableChunk> chunks;
  ChunkFilter filter;
  size_t memory_bytes() const;
};

class ChunkCache {
 public:
  // The cache shared by every store of this folder.
  static std::shared_ptr<ChunkCache> for_folder(const std::filesystem::path& root);

  // What load_catalog gives, parsed again only after a write or when the
  // file is another one.
  [[nodiscard]] support::Result<std::shared_ptr<const Catalog>> catalog(const KnowledgeStore& store);

  // What load_source_chunks gives, from memory when nothing was written
  // since the source's files were last looked at.
  [[nodiscard]] support::Result<std::shared_ptr<const SearchableChunks>> load(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source);

  // A file of the store was put in place.
  void note_write();
  // The catalog was saved: chunks of sources it does not hold ready go.
  void note_catalog_saved(const Catalog& catalog);

  size_t memory_bytes();

  // Searches of this folder use a snapshot file at `path`. With
  // `background`, a search that finds none current starts one job that
  // makes it; without, only build_snapshot does.
  void use_snapshot(std::filesystem::path path, bool background);
  // The snapshot for the catalog on disk, when one is current.
  std::shared_ptr<const SearchSnapshot> current_snapshot(const KnowledgeStore& store);
  // Makes the snapshot of the current catalog and puts it in place, unless
  // the store was written meanwhile. Returns whether it is now current.
  bool build_snapshot(const KnowledgeStore& store);
  // Starts build_snapshot on its own thread when none runs.
  void request_snapshot(const KnowledgeStore& store);

  // After a write, the snapshot that was current still serves the sources
  // whose chunk index is the very file it was made from.
  struct SnapshotSource {
    std::shared_ptr<const SearchSnapshot> snapshot;
    size_t source;
  };
  std::optional<SnapshotSource> earlier_snapshot_source(const KnowledgeStore& store, const KnowledgeSource& source);

 private:
  struct FileEntry {
    std::string source_id;
    FileIdentity identity;
    std::shared_ptr<const SearchableChunks> chunks;  // null: an index of another version
  };
  // What a source's last load gave, and the write generation it was checked in.
  struct SourceEntry {
    uint64_t generation = 0;
    std::optional<std::string> index_path;
    std::optional<std::string> content_path;
    std::string name;
    std::shared_ptr<const SearchableChunks> chunks;
  };
  struct CatalogEntry {
    FileIdentity identity;
    uint64_t generation = 0;
    std::shared_ptr<const Catalog> catalog;
  };

  // With `index`: the identity of the chunk index the chunks came from, if
  // they came from one.
  support::Result<std::shared_ptr<const SearchableChunks>> load_from_disk(
      const KnowledgeStore& store, const KnowledgeSource& source, std::optional<FileIdentity>* index = nullptr);
  // The entry read from this very file, if any.
  std::optional<FileEntry> find(const std::string& key, const std::optional<FileIdentity>& identity);
  void put(const std::string& key, FileEntry entry);
  void forget(const std::string& key);
  // Keeps only what belongs to the ready sources of the catalog; the lock held.
  void retain_locked(const Catalog& catalog);
  // A write makes the snapshot file stale: it goes with the write.
  void drop_snapshot_locked();

  std::mutex mutex_;
  uint64_t generation_ = 1;
  std::optional<CatalogEntry> catalog_;
  std::unordered_map<std::string, FileEntry> files_;
  std::unordered_map<std::string, SourceEntry> sources_;

  std::optional<std::filesystem::path> snapshot_path_;
  bool background_ = false;
  bool building_ = false;
  uint64_t built_for_ = 0;
  std::shared_ptr<const SearchSnapshot> snapshot_;
  uint64_t snapshot_generation_ = 0;
  std::shared_ptr<const SearchSnapshot> earlier_;
  // Per source id: what earlier_ gave for the source as it was, in a generation.
  struct EarlierCheck {
    uint64_t generation = 0;
    std::optional<std::string> index_path;
    std::string name;
    std::string library;
    std::optional<size_t> source;
  };
  std::unordered_map<std::string, EarlierCheck> earlier_checked_;
  // The file was looked at for this generation and catalog, and did not fit.
  std::optional<std::pair<uint64_t, FileIdentity>> snapshot_missed_;
};

}  // namespace knowledge
