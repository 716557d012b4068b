#pragma once
// One file of the search index in the user's cache folder: for some sources,
// the lower-cased chunk texts and one candidate filter over all of them. A
// search maps it instead of parsing chunk indexes. It is derived, never the
// source of truth: the index's head (search_index.h) says which of its
// sources still count, and for which catalog file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/chunk_filter.h"
#include "knowledge/file_identity.h"
#include "knowledge/mapping_guard.h"
#include "support/files.h"
#include "support/result.h"

namespace knowledge {

class SearchSnapshot final : public ChunkFilter::Check {
 public:
  struct Source {
    std::string_view id;
    std::string_view name;
    std::string_view library;
    uint32_t first_chunk = 0;
    uint32_t chunk_count = 0;
    // The chunk index the chunks were read from, when they were.
    std::string_view index_path;
    std::optional<FileIdentity> index;
  };
  struct Chunk {
    std::string_view id;
    std::optional<uint64_t> page;
    std::optional<std::string_view> section;
    std::string_view lowered;
    std::string_view changes;  // gives the original back (LoweredText)
  };

  ~SearchSnapshot();
  SearchSnapshot(const SearchSnapshot&) = delete;
  SearchSnapshot& operator=(const SearchSnapshot&) = delete;

  // "$XDG_CACHE_HOME (else ~/.cache)/<app folder name>/knowledge-search/<hash
  // of the store folder>.idx"; none when no cache folder is known. The
  // index's files are named after it.
  static std::optional<std::filesystem::path> path_for(const std::filesystem::path& store_root);

  // Maps the file; none when it is missing, of another format or damaged.
  static std::shared_ptr<const SearchSnapshot> open(const std::filesystem::path& path);

  // Written with the file, to tell it from another of the same name.
  uint64_t uid() const { return uid_; }
  // The file still has the size and time it was mapped with, no read met a
  // page past its end and every page read matched its checksum: what was
  // read from it is what was written.
  bool intact() const;
  // The pages of the range match their checksums (each page is summed when
  // first asked for); false, and the snapshot no longer intact, when one
  // does not. Bytes outside the summed pages count as matching.
  bool holds(const void* from, size_t length) const override;
  // The bytes of the range as written: the mapping's own when each of its
  // pages was read through it already, else read from the file into
  // `buffer` and checked there. A page's first read through the mapping
  // costs a fault (tens of microseconds on a virtual machine), a read of
  // the file a system call: a search reading a few chunks of a file just
  // written pays for what it reads, not for every page around it. The
  // pages so read stay unmapped (each checked once). None when a page does
  // not match.
  std::optional<std::string_view> read_bytes(const void* from, size_t length, std::string& buffer) const override;

  // The source holding chunk `chunk` (< chunk_count()).
  size_t source_of_chunk(uint32_t chunk) const;
  // The source of this id, if the snapshot holds it.
  std::optional<size_t> find_source(std::string_view id) const;
  size_t source_count() const { return source_count_; }
  Source source(size_t i) const;
  size_t chunk_count() const { return chunk_count_; }
  // None when the record does not fit the file.
  std::optional<Chunk> chunk(size_t i) const;
  // The same, its strings read into `buffer` (read_bytes) when their pages
  // were not read through the mapping yet; valid while `buffer` is unchanged.
  std::optional<Chunk> chunk(size_t i, std::string& buffer) const;
  // Without one (unusable), a search reads every chunk.
  const ChunkFilter& filter() const { return filter_; }
  size_t mapped_bytes() const { return size_; }
  // Maps the records and texts of source `i`'s chunks, to be read whole.
  void map_source(size_t i) const;
  // Reads every page (of the tables only, for a large file) and checks its
  // checksum, so that a search finds the pages it reads mapped and checked:
  // where the first read of a page costs tens of microseconds (a virtual
  // machine's page tables), that cost is paid here, not by the next search.
  void warm() const;
  bool warmed() const { return warmed_.load(std::memory_order_relaxed); }
  // Gives back the memory of pages read once (they stay in the file).
  void release(std::string_view range) const;

 private:
  // A chunk's record, its strings seen through the mapping (no buffer) or
  // read as read_bytes does.
  std::optional<Chunk> chunk_in(size_t i, std::string* buffer) const;
  SearchSnapshot() = default;
  std::string_view text(uint64_t offset, uint64_t length) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  support::UniqueFd fd_;
  std::optional<MappingGuard> guard_;
  uint64_t uid_ = 0;
  size_t source_count_ = 0;
  size_t chunk_count_ = 0;
  const uint8_t* sources_ = nullptr;
  const uint8_t* chunks_ = nullptr;
  uint64_t strings_offset_ = 0;
  uint64_t strings_size_ = 0;
  ChunkFilter filter_;
  int64_t modified_ns_ = 0;
  // Per page up to summed_end_: its checksum, and whether a read checked it.
  std::vector<uint64_t> page_sums_;
  uint64_t summed_end_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> page_checked_;
  // Per page: read from the file (not the mapping) and matched its checksum.
  std::unique_ptr<std::atomic<uint64_t>[]> page_read_;
  mutable std::atomic<bool> changed_ = false;
  mutable std::atomic<bool> warmed_ = false;
  mutable std::once_flag source_ids_made_;
  mutable std::unordered_map<std::string_view, size_t> source_ids_;
};

// The folders of the index files named after `path` (SearchSnapshot::
// path_for): made 0700 when missing, refused when a link or someone else's.
[[nodiscard]] support::Status make_index_folders(const std::filesystem::path& path);

// Writes a snapshot file as its sources come, holding only what is not
// text: the texts go to the file at once and the filter is made by reading
// them back, so making one costs memory in proportion to the filter, not to
// the texts.
class StreamSum;

class SearchSnapshotWriter {
 public:
  // A new file beside `path` (mode 0600, its two folders 0700, no link
  // followed); temporary files that a job ended by a quit left are removed.
  [[nodiscard]] static support::Result<SearchSnapshotWriter> create(const std::filesystem::path& path);
  SearchSnapshotWriter(SearchSnapshotWriter&& other) noexcept;
  SearchSnapshotWriter& operator=(SearchSnapshotWriter&&) = delete;
  // Removes the file unless finish() handed it over.
  ~SearchSnapshotWriter();

  struct SourceFields {
    std::string_view id;
    std::string_view name;
    std::string_view library;
    std::string_view index_path;
    std::optional<FileIdentity> index;
  };
  // The chunks added next belong to this source.
  void begin_source(const SourceFields& source);
  void add_chunk(std::string_view id, std::string_view lowered, std::string_view changes,
                 std::optional<std::string_view> section, std::optional<uint64_t> page);
  // Every chunk of source `i` of another snapshot, as the current source.
  void add_chunks_of(const SearchSnapshot& from, size_t i);
  size_t chunk_count() const { return chunk_count_; }

  struct Finished {
    std::filesystem::path temp;  // to be renamed into place, or removed
    uint64_t uid = 0;
  };
  // Writes the tables and a filter: the lists of `built` (made as the
  // chunks came), else with `make` one made here by reading the texts back,
  // else none (a search then reads every chunk). A file made in the
  // background is synced; one written while a catalog is saved is not (a
  // sync would cost the save more than the file does): a page a crash left
  // unwritten fails its checksum where it is read. Fails when the texts
  // reach 4 GiB or a write fails.
  struct Filter {
    const ChunkFilter::Builder* built = nullptr;
    bool make = true;
  };
  [[nodiscard]] support::Result<Finished> finish(Filter filter, bool sync);
  // With a filter made here, synced.
  [[nodiscard]] support::Result<Finished> finish();

 private:
  SearchSnapshotWriter() = default;
  void put(std::string_view bytes);
  bool flush();
  void end_page_sum();

  support::UniqueFd fd_;
  std::filesystem::path temp_;
  bool handed_over_ = false;
  uint64_t uid_ = 0;
  std::string buffer_;
  uint64_t written_ = 0;        // bytes in the file
  uint64_t chunk_strings_ = 0;  // bytes of chunk strings, written or buffered
  bool too_big_ = false;
  std::optional<std::string> error_;
  std::string chunk_table_;
  struct PendingSource {
    std::string id, name, library, index_path;
    std::optional<FileIdentity> index;
    uint64_t first_chunk = 0;
    uint64_t chunk_count = 0;
  };
  std::vector<PendingSource> sources_;
  uint64_t chunk_count_ = 0;
  // Texts read from another snapshot and not yet given back.
  void release_read();
  const SearchSnapshot* released_from_ = nullptr;
  const char* read_low_ = nullptr;
  const char* read_high_ = nullptr;
  // The checksum of the page being written, and those of the pages before.
  std::unique_ptr<StreamSum> page_sum_;
  std::string page_sums_;
  bool summing_ = true;
};

}  // namespace knowledge
