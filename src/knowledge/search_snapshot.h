#pragma once
// What the search reads, for every ready source of one catalog, in one file
// of the user's cache folder: the lower-cased chunk texts and one candidate
// filter over all of them. A new process maps it instead of parsing every
// chunk index. It is derived, never the source of truth: it names the
// catalog file it was made from, and a search trusts it only while that is
// the catalog on disk and the store wrote nothing since.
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
#include "support/result.h"

namespace knowledge {

struct SearchableChunks;

class SearchSnapshot {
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
  // One source to write: its catalog fields and its loaded chunks, or the
  // source `from_source` of another snapshot.
  struct Input {
    std::string id;
    std::string name;
    std::string library;
    std::string index_path;
    std::optional<FileIdentity> index;
    std::shared_ptr<const SearchableChunks> chunks;
    std::shared_ptr<const SearchSnapshot> from;
    size_t from_source = 0;
  };

  ~SearchSnapshot();
  SearchSnapshot(const SearchSnapshot&) = delete;
  SearchSnapshot& operator=(const SearchSnapshot&) = delete;

  // "$XDG_CACHE_HOME (else ~/.cache)/<app folder name>/knowledge-search/<hash
  // of the store folder>.idx"; none when no cache folder is known.
  static std::optional<std::filesystem::path> path_for(const std::filesystem::path& store_root);

  // The bytes of a snapshot of these sources, in this order; none (empty)
  // when its texts reach 4 GiB.
  static std::string encode(const FileIdentity& catalog, const std::vector<Input>& sources);
  // Maps the file; none when it is missing, of another format or damaged.
  static std::shared_ptr<const SearchSnapshot> open(const std::filesystem::path& path);

  const FileIdentity& catalog() const { return catalog_; }
  // The source holding chunk `chunk` (< chunk_count()).
  size_t source_of_chunk(uint32_t chunk) const;
  // The source of this id, if the snapshot holds it.
  std::optional<size_t> find_source(std::string_view id) const;
  size_t source_count() const { return source_count_; }
  Source source(size_t i) const;
  size_t chunk_count() const { return chunk_count_; }
  // None when the record does not fit the file.
  std::optional<Chunk> chunk(size_t i) const;
  const ChunkFilter& filter() const { return filter_; }
  size_t mapped_bytes() const { return size_; }

 private:
  SearchSnapshot() = default;
  std::string_view text(uint64_t offset, uint64_t length) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  FileIdentity catalog_;
  size_t source_count_ = 0;
  size_t chunk_count_ = 0;
  const uint8_t* sources_ = nullptr;
  const uint8_t* chunks_ = nullptr;
  uint64_t strings_offset_ = 0;
  uint64_t strings_size_ = 0;
  ChunkFilter filter_;
  mutable std::once_flag source_ids_made_;
  mutable std::unordered_map<std::string_view, size_t> source_ids_;
};

// Writes the bytes to a new file beside `path` (mode 0600, its two folders
// 0700, no link followed) and gives its name; the caller renames it into
// place or removes it.
[[nodiscard]] support::Result<std::filesystem::path> write_search_snapshot_temp(const std::filesystem::path& path,
                                                                              std::string_view bytes);

}  // namespace knowledge
