#pragma once
// What the search reads between searches: the search index of the store
// (search_index.h), kept up to date where the store changes, and for the
// time the index does not fit the store, the parsed chunks of the sources
// and the parsed catalog. One cache serves every store of a folder in the
// process. The store's writers report each write: a catalog save brings the
// index up to date before the new catalog is put in place (a segment of the
// sources written since, the removed ones marked), and segments are merged
// in the background.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "knowledge/search_snapshot.h"
#include "knowledge/searchable_chunks.h"
#include "support/result.h"

namespace knowledge {

class KnowledgeStore;
struct SearchIndex;

// The next state of the index, made before a catalog is put in place.
struct IndexUpdate {
  // Held from before the catalog is put in place until its index is.
  std::unique_lock<std::mutex> lock;
  // The index for the new catalog, its file's identity set once it is in
  // place; none when the index cannot follow the save and is made again.
  std::shared_ptr<SearchIndex> next;
  // Segments written for it, removed if the save fails.
  std::vector<std::filesystem::path> files;
};

class ChunkCache {
 public:
  ChunkCache();
  ~ChunkCache();

  // The cache shared by every store of this folder.
  static std::shared_ptr<ChunkCache> for_folder(const std::filesystem::path& root);

  // What load_catalog gives, parsed again only after a write or when the
  // file is another one.
  [[nodiscard]] support::Result<std::shared_ptr<const Catalog>> catalog(const KnowledgeStore& store);

  // What load_source_chunks gives, from memory when nothing was written
  // since the source's files were last looked at.
  [[nodiscard]] support::Result<std::shared_ptr<const SearchableChunks>> load(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source);

  // The source's chunk index was put in place (at `relative`, the file
  // `file`), holding these chunks: they are lowered and written into the
  // index's next segment on a thread of their own while the import goes on,
  // and the next catalog save puts that segment in place.
  void note_index_written(const KnowledgeStore& store, const KnowledgeSource& source, std::string_view relative,
                          const std::filesystem::path& file, std::vector<KnowledgeChunk> chunks);
  // `catalog` is about to replace the catalog file: makes the index's next
  // state. Until note_catalog_saved, other changes of the index wait.
  std::unique_ptr<IndexUpdate> prepare_catalog_save(const KnowledgeStore& store, const Catalog& catalog);
  // The catalog was saved (`saved`), or its save failed: the index made for
  // it is put in place, or dropped. Chunks of sources the catalog does not
  // hold ready go.
  void note_catalog_saved(const KnowledgeStore& store, const Catalog& catalog, std::unique_ptr<IndexUpdate> update,
                          bool saved);

  size_t memory_bytes();

  // Searches of this folder use an index whose files are named after `path`
  // (SearchSnapshot::path_for). With `background`, building and merging run
  // on a thread of their own when needed; without, only when asked for
  // (build_index, merge_index).
  void use_index(std::filesystem::path path, bool background);
  // The same, except that an index already in use under `path` stays: a
  // store of the folder opened while the app runs (the MCP server's first
  // request) shares what the app's own store holds in memory and mapped,
  // rather than reading it from disk again.
  void share_index(std::filesystem::path path, bool background);
  // The index for the catalog on disk, when one is current.
  std::shared_ptr<const SearchIndex> current_index(const KnowledgeStore& store);
  // Makes the index of the current catalog from the store and puts it in
  // place, unless the store was written meanwhile. Returns whether it is
  // now current.
  bool build_index(const KnowledgeStore& store);
  // Merges the segments the merge policy names, if any (while the store is
  // `busy`, only when there are too many or one lacks a filter); returns
  // whether it merged.
  bool merge_index(bool busy = false);
  // Starts, on its own thread, the building of the index when none is
  // current, and the merges the index needs; one job at a time.
  void request_index(const KnowledgeStore& store);
  // A search found the index cut short: it is made again.
  void note_index_damaged(const KnowledgeStore& store, const std::shared_ptr<const SearchIndex>& index);
  // Waits until no job of the index runs.
  void wait_for_jobs();

  // While the index does not fit, the one that did still serves the
  // sources whose chunk index is the very file it was made from.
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
  // Chunks written since the last catalog save, for the index.
  struct WrittenChunks {
    FileIdentity identity;
    std::shared_ptr<const std::vector<SearchableChunk>> chunks;
    size_t bytes = 0;
  };

  support::Result<std::shared_ptr<const SearchableChunks>> load_from_disk(const KnowledgeStore& store,
                                                                        const KnowledgeSource& source);
  // The entry read from this very file, if any.
  std::optional<FileEntry> find(const std::string& key, const std::optional<FileIdentity>& identity);
  void put(const std::string& key, FileEntry entry);
  void forget(const std::string& key);
  // Keeps only what belongs to the ready sources of the catalog; the lock held.
  void retain_locked(const Catalog& catalog);
  // Serves `index` from now on, with nothing of the one before; returns that one.
  std::shared_ptr<const SearchIndex> take_index_locked(std::shared_ptr<const SearchIndex> index);
  // The index in use no longer fits the store: it only serves as earlier.
  void drop_index_locked();

  // One source of the store into a segment: its chunks as the index needs
  // them, from what was written (given in `in_memory`), from an earlier
  // segment (given back, to be checked once read) or from disk.
  std::shared_ptr<const SearchSnapshot> add_source_from_store(
      const KnowledgeStore& store, const KnowledgeSource& source, SearchSnapshotWriter& writer,
      std::shared_ptr<const std::vector<SearchableChunk>>* in_memory = nullptr);
  // Renames a finished segment into place and opens it.
  std::shared_ptr<const SearchSnapshot> place_segment(SearchSnapshotWriter& writer, SearchSnapshotWriter::Filter filter,
                                                      bool sync);
  // The thread that lowers chunk indexes written since the last save and
  // puts them in a filter, while the import that wrote them goes on.
  // Lowers what is queued; waits up to `linger` for more before it returns.
  void lower_written(std::chrono::milliseconds linger);
  // Puts `index` in place (head file, then memory); the update lock held.
  bool install_locked(std::shared_ptr<SearchIndex> index);
  void run_jobs(const KnowledgeStore& store);

  std::mutex mutex_;
  uint64_t generation_ = 1;
  std::optional<CatalogEntry> catalog_;
  std::unordered_map<std::string, FileEntry> files_;
  std::unordered_map<std::string, SourceEntry> sources_;

  // One change of the index at a time (a save's update, a build's or a
  // merge's result); never held while a catalog is loaded.
  std::mutex update_mutex_;
  std::optional<std::filesystem::path> index_base_;
  bool background_ = false;
  std::shared_ptr<const SearchIndex> index_;
  // A source the index holds was written again: until the next save it
  // does not fit the store.
  bool index_stale_ = false;
  // The head on disk was looked at for this generation and catalog, and did not fit.
  std::optional<std::pair<uint64_t, FileIdentity>> index_missed_;
  // Between a catalog's rename and its index in place: searches wait.
  bool updating_ = false;
  std::optional<FileIdentity> updating_before_;  // the catalog file it replaces
  std::condition_variable updated_;
  std::unordered_map<std::string, WrittenChunks> written_;
  size_t written_bytes_ = 0;
  // Text saved since memory was last given back to the system.
  size_t untrimmed_bytes_ = 0;
  struct ToLower {
    std::string source_id;
    std::string name;
    std::string library;
    std::string relative;
    std::optional<FileIdentity> identity;
    std::vector<KnowledgeChunk> chunks;
  };
  std::deque<ToLower> to_lower_;
  // Lowered, to be freed by the thread that wrote them.
  std::vector<std::vector<KnowledgeChunk>> spent_chunks_;
  // Chunks are queued or being lowered: a save waits until they are not.
  bool lowering_ = false;
  std::condition_variable lowered_;
  // A thread lowers them, or waits a moment for the next source's.
  bool lower_thread_ = false;
  std::condition_variable more_to_lower_;
  // The segment and filter of the chunks lowered since the last save, in
  // the order they came, and the sources (and chunk-index files) they belong
  // to; the next save puts them in place when it needs those very sources in
  // that order. Guarded by written_mutex_, taken before mutex_.
  struct WrittenSource {
    std::string id;
    std::string name;
    std::string library;
    std::string relative;
    FileIdentity identity;
  };
  std::mutex written_mutex_;
  std::optional<SearchSnapshotWriter> written_segment_;
  std::optional<ChunkFilter::Builder> written_filter_;
  std::vector<WrittenSource> written_order_;
  bool written_segment_usable_ = true;
  size_t written_segment_bytes_ = 0;  // of text in written_segment_
  // The background job.
  bool job_running_ = false;
  bool job_again_ = false;
  uint64_t built_for_ = 0;
  std::condition_variable job_done_;
  std::condition_variable job_wake_;
  std::chrono::steady_clock::time_point last_save_;

  std::shared_ptr<const SearchIndex> earlier_;
  // Per source id: what earlier_ gave for the source as it was, in a generation.
  struct EarlierCheck {
    uint64_t generation = 0;
    std::optional<std::string> index_path;
    std::string name;
    std::string library;
    std::optional<SnapshotSource> found;
  };
  std::unordered_map<std::string, EarlierCheck> earlier_checked_;
};

}  // namespace knowledge
