#pragma once
// The search index of a store: segment files (search_snapshot.h) and a small
// head file that names them, says which of their sources still count and in
// what order, and for which catalog file. A change of the store adds a
// segment of the sources it wrote and marks the ones it removed; segments
// are merged into larger ones in the background. All of it is derived: a
// head or segment that is missing, damaged or made for another catalog file
// is not used, and the index is made again from the store.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "knowledge/file_identity.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/searchable_chunks.h"
#include "support/result.h"

namespace knowledge {

// The rank of a segment's source that no longer counts.
inline constexpr uint32_t kGoneSource = std::numeric_limits<uint32_t>::max();

// The chunks of a segment a save just wrote, as that save had them in
// memory, per source of the segment (null for one read from disk): searched
// from memory rather than from the file's pages, which a first read would
// have to map, until the segment is merged.
struct FreshChunks {
  std::vector<std::shared_ptr<const std::vector<SearchableChunk>>> sources;
  size_t bytes = 0;
};

struct IndexSegment {
  std::shared_ptr<const SearchSnapshot> snapshot;
  std::shared_ptr<const FreshChunks> fresh;
  // Per source of the snapshot: its place among the catalog's sources (the
  // order of a plain scan), or kGoneSource. Within a segment the places
  // rise with the sources.
  std::vector<uint32_t> ranks;
  // Merges that made it: segments of one level are merged together.
  uint32_t level = 0;
  uint64_t live_chunks = 0;
};

struct SearchIndex {
  FileIdentity catalog;
  std::vector<IndexSegment> segments;
  // No segment was cut short or changed since it was opened.
  bool intact() const;
};

// Places in the catalog of this size from 0, each source in one segment only,
// rising within each segment; live_chunks counted. False when not so.
bool settle_index_ranks(std::vector<IndexSegment>& segments);

// The files of the index, named after SearchSnapshot::path_for's `base`.
std::filesystem::path index_head_path(const std::filesystem::path& base);
std::filesystem::path index_segment_path(const std::filesystem::path& base, uint64_t uid);

// Reads the head and opens its segments; none when anything does not fit.
std::shared_ptr<const SearchIndex> read_search_index(const std::filesystem::path& base);
// Replaces the head (a new file, synced, renamed into place).
[[nodiscard]] support::Status write_search_index_head(const std::filesystem::path& base, const SearchIndex& index);
// Removes the head: what the store holds no longer fits it.
void remove_search_index_head(const std::filesystem::path& base);
// Removes the folder's segments that `keep` does not hold, and what a job
// cut short left. Only while no file of the index is being written.
void remove_index_leftovers(const std::filesystem::path& base, const SearchIndex* keep);

// The segments to merge next into one, if any: the smallest when there are
// too many, those without a filter, four of one level, or a segment mostly
// of sources that no longer count. While the store is `busy` (changing),
// only the first two do.
std::optional<std::vector<size_t>> segments_to_merge(const SearchIndex& index, bool busy = false);

}  // namespace knowledge
