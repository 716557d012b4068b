/*
 * Reads, writes and cleans up the head file that names an index's segments, and picks which
 * segments to merge next. A head holds the magic, a format word, five catalog identity words, a
 * segment count, then for each segment its uid, byte size, level, source count and 32-bit ranks
 * padded to eight bytes, and last a checksum of everything before it. read_search_index checks
 * that checksum, opens each named segment and requires its uid and size to match, then
 * settle_index_ranks checks the ranks and counts live chunks. write_search_index_head lays out the
 * same words in the same order.
 */
#include "knowledge/search_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/files.h"

namespace knowledge {
namespace {

constexpr char kHeadMagic[8] = {'T', 'R', 'Z', 'H', 'E', 'A', 'D', 1};
constexpr uint64_t kHeadFormat = 1;
// A head names few segments; more is a damaged file.
constexpr uint64_t kMaxHeadSegments = 64;
// A head above 64 MiB is refused before any of it is read.
constexpr size_t kHeadMaxBytes = size_t{64} << 20;

// Merge policy: at most this many segments, this many of one level, and a
// segment is rewritten once more than this share of its chunks is gone.
constexpr size_t kMaxSegments = 16;
constexpr size_t kMergeWidth = 4;
// A segment of at least kMinRewriteChunks chunks is rewritten alone once fewer than chunks / 2 of
// them are live.
constexpr uint64_t kGoneShareDenominator = 2;
constexpr uint64_t kMinRewriteChunks = 256;

// A 64-bit xor-then-multiply hash over each byte, stored as the head's last word.
uint64_t head_checksum(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Words go out in host byte order and HeadReader copies them back the same way.
void put_head_word(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Reads words from a head; false once past its end.
class HeadReader {
 public:
  explicit HeadReader(std::string_view bytes) : bytes_(bytes) {}
  bool word(uint64_t& out) {
    // Comparing the bytes left, rather than adding 8 to at_, keeps the check from overflowing.
    if (bytes_.size() - at_ < 8) return false;
    std::memcpy(&out, bytes_.data() + at_, 8);
    at_ += 8;
    return true;
  }
  bool u32s(std::vector<uint32_t>& out, uint64_t count) {
    // Dividing the bytes left by 4, rather than multiplying count, keeps a huge count from
    // overflowing.
    if (count > (bytes_.size() - at_) / 4) return false;
    out.resize(count);
    if (count) std::memcpy(out.data(), bytes_.data() + at_, count * 4);
    at_ += count * 4;
    // Pads to the next word as the writer does: 3 ranks read from offset 64 end at 76, so 4 bytes
    // are skipped to reach 80.
    at_ += (8 - at_ % 8) % 8;
    return at_ <= bytes_.size();
  }

 private:
  std::string_view bytes_;
  // Starts past the magic, which the caller has already compared.
  size_t at_ = sizeof kHeadMagic;
};

}  // namespace

bool SearchIndex::intact() const {
  return std::ranges::all_of(segments, [](const IndexSegment& s) { return s.snapshot->intact(); });
}

// Returns false when a segment's rank count differs from its snapshot's source count, when ranks
// do not strictly rise within a segment, or when one rank appears in two segments. live_chunks is
// recomputed from scratch, so it is valid only when this returns true.
bool settle_index_ranks(std::vector<IndexSegment>& segments) {
  std::vector<uint32_t> all;
  for (auto& segment : segments) {
    if (segment.ranks.size() != segment.snapshot->source_count()) return false;
    segment.live_chunks = 0;
    int64_t last = -1;
    for (size_t i = 0; i < segment.ranks.size(); ++i) {
      const uint32_t rank = segment.ranks[i];
      if (rank == kGoneSource) continue;
      // Ranks {2, kGoneSource, 7} pass, since gone sources are skipped; {7, 2} fails.
      if (static_cast<int64_t>(rank) <= last) return false;
      last = rank;
      all.push_back(rank);
      segment.live_chunks += segment.snapshot->source(i).chunk_count;
    }
  }
  // After sorting, any equal neighbours mean one catalog place is held by two sources.
  std::ranges::sort(all);
  return std::ranges::adjacent_find(all) == all.end();
}

std::filesystem::path index_head_path(const std::filesystem::path& base) {
  return base.parent_path() / (base.stem().string() + ".head");
}

std::filesystem::path index_segment_path(const std::filesystem::path& base, uint64_t uid) {
  // A base of dir/ab.idx with uid 0x2a gives dir/ab-000000000000002a.seg; the head is dir/ab.head.
  return base.parent_path() / fmt::format("{}-{:016x}.seg", base.stem().string(), uid);
}

std::shared_ptr<const SearchIndex> read_search_index(const std::filesystem::path& base) {
  auto path = index_head_path(base);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  // Sixteen bytes is the least a head can be: the magic and the checksum.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16 ||
      static_cast<size_t>(st.st_size) > kHeadMaxBytes)
    return nullptr;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return nullptr;
  if (std::memcmp(bytes.data(), kHeadMagic, sizeof kHeadMagic) != 0) return nullptr;
  uint64_t checksum;
  std::memcpy(&checksum, bytes.data() + bytes.size() - 8, 8);
  if (checksum != head_checksum(std::string_view(bytes).substr(0, bytes.size() - 8))) return nullptr;

  // The reader stops before the checksum word, so it can never be parsed as segment data.
  HeadReader reader(std::string_view(bytes).substr(0, bytes.size() - 8));
  auto index = std::make_shared<SearchIndex>();
  uint64_t format, words[5], count;
  if (!reader.word(format) || format != kHeadFormat) return nullptr;
  for (auto& w : words)
    if (!reader.word(w)) return nullptr;
  index->catalog = FileIdentity{.device = static_cast<dev_t>(words[0]),
                                .inode = static_cast<ino_t>(words[1]),
                                .size = static_cast<off_t>(words[2]),
                                .modified_ns = static_cast<int64_t>(words[3]),
                                .changed_ns = static_cast<int64_t>(words[4])};
  // Any failure from here on drops the whole index; a partial one is never returned.
  if (!reader.word(count) || count > kMaxHeadSegments) return nullptr;
  for (uint64_t s = 0; s < count; ++s) {
    uint64_t uid, size, level, sources;
    IndexSegment segment;
    if (!reader.word(uid) || !reader.word(size) || !reader.word(level) || !reader.word(sources) ||
        !reader.u32s(segment.ranks, sources))
      return nullptr;
    segment.snapshot = SearchSnapshot::open(index_segment_path(base, uid));
    // A segment file replaced or rewritten since the head was written shows a different uid or
    // size and is rejected.
    if (!segment.snapshot || segment.snapshot->uid() != uid || segment.snapshot->mapped_bytes() != size) return nullptr;
    // Clamped so an out-of-range level still fits the field.
    segment.level = static_cast<uint32_t>(std::min<uint64_t>(level, 255));
    index->segments.push_back(std::move(segment));
  }
  if (!settle_index_ranks(index->segments)) return nullptr;
  return index;
}

support::Status write_search_index_head(const std::filesystem::path& base, const SearchIndex& index) {
  std::string bytes(kHeadMagic, sizeof kHeadMagic);
  put_head_word(bytes, kHeadFormat);
  for (uint64_t w : {static_cast<uint64_t>(index.catalog.device), static_cast<uint64_t>(index.catalog.inode),
                     static_cast<uint64_t>(index.catalog.size), static_cast<uint64_t>(index.catalog.modified_ns),
                     static_cast<uint64_t>(index.catalog.changed_ns)})
    put_head_word(bytes, w);
  put_head_word(bytes, index.segments.size());
  for (const auto& segment : index.segments) {
    put_head_word(bytes, segment.snapshot->uid());
    put_head_word(bytes, segment.snapshot->mapped_bytes());
    put_head_word(bytes, segment.level);
    put_head_word(bytes, segment.ranks.size());
    bytes.append(reinterpret_cast<const char*>(segment.ranks.data()), segment.ranks.size() * 4);
    // Same padding as HeadReader::u32s skips, so offsets agree on both sides.
    bytes.append((8 - bytes.size() % 8) % 8, '\0');
  }
  put_head_word(bytes, head_checksum(bytes));

  TRY(make_index_folders(base));
  // The temporary file sits beside the head so the rename stays in one folder and replaces the
  // head in one step.
  std::string name = (base.parent_path() / (base.stem().string() + ".tmp.XXXXXX")).string();
  // Created new (O_EXCL, mode 0600): a planted link is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  // Not synced: after a crash a head cut short fails its checksum, and the
  // index is made again.
  auto written = support::write_all(fd, bytes);
  ::close(fd);
  // The rename runs only after a full write, so a head cut short never replaces a good one.
  if (written && ::rename(name.c_str(), index_head_path(base).c_str()) != 0)
    written = support::fail(support::os_error_text(errno));
  // On any failure the temporary file is unlinked and the old head stays in place.
  if (!written) ::unlink(name.c_str());
  return written;
}

void remove_search_index_head(const std::filesystem::path& base) { ::unlink(index_head_path(base).c_str()); }

void remove_index_leftovers(const std::filesystem::path& base, const SearchIndex* keep) {
  std::set<std::string> kept;
  if (keep)
    for (const auto& segment : keep->segments)
      kept.insert(index_segment_path(base, segment.snapshot->uid()).filename().string());
  const std::string stem = base.stem().string();
  std::error_code ec;
  // With the error_code form, a folder that cannot be listed yields no entries and nothing is
  // removed.
  for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const bool temporary = name.starts_with(stem + ".tmp.");
    // With a null keep, every segment file of this base is removed.
    const bool segment = name.starts_with(stem + "-") && name.ends_with(".seg") && !kept.contains(name);
    // The single file of earlier versions.
    const bool earlier_format = name == base.filename().string();
    if (temporary || segment || earlier_format) ::unlink(entry.path().c_str());
  }
}

std::optional<std::vector<size_t>> segments_to_merge(const SearchIndex& index, bool busy) {
  const auto& segments = index.segments;
  if (segments.size() > kMaxSegments) {
    // The smallest: the fewest bytes to read and write again.
    std::vector<size_t> smallest(segments.size());
    for (size_t i = 0; i < smallest.size(); ++i) smallest[i] = i;
    std::ranges::stable_sort(smallest, {}, [&](size_t i) { return segments[i].snapshot->mapped_bytes(); });
    // Keeps the four smallest by mapped bytes, ties going to the lower index, then puts them back
    // into index order.
    smallest.resize(kMergeWidth);
    std::ranges::sort(smallest);
    return smallest;
  }
  // Segments a save wrote without a filter get one at once.
  std::vector<size_t> unfiltered;
  for (size_t i = 0; i < segments.size(); ++i)
    if (!segments[i].snapshot->filter().usable() && segments[i].snapshot->chunk_count() > 0) unfiltered.push_back(i);
  if (!unfiltered.empty()) return unfiltered;
  // Every other merge waits while the store keeps changing: an import would
  // pay for rewriting what its next batches make larger again, and more
  // segments are merged at once afterwards. Searches meanwhile read each
  // segment through its filter.
  if (busy) return std::nullopt;
  // The lowest level first: its merges are the cheapest.
  std::vector<uint32_t> levels;
  for (const auto& s : segments) levels.push_back(s.level);
  std::ranges::sort(levels);
  levels.erase(std::ranges::unique(levels).begin(), levels.end());
  // Returns every segment of the lowest level that has at least four, which may be more than four.
  for (uint32_t level : levels) {
    std::vector<size_t> of_level;
    for (size_t i = 0; i < segments.size(); ++i)
      if (segments[i].level == level) of_level.push_back(i);
    if (of_level.size() < kMergeWidth) continue;
    return of_level;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint64_t chunks = segments[i].snapshot->chunk_count();
    // Integer division: with 301 chunks the bar is 150, so 149 live chunks trigger a rewrite and
    // 150 do not.
    if (chunks < kMinRewriteChunks || segments[i].live_chunks >= chunks / kGoneShareDenominator) continue;
    return std::vector<size_t>{i};
  }
  return std::nullopt;
}

}  // namespace knowledge
