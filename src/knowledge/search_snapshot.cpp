#include "knowledge/search_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "knowledge/chunk_cache.h"
#include "knowledge/mapped_pages.h"
#include "support/files.h"

namespace knowledge {
namespace {

constexpr char kMagic[8] = {'T', 'R', 'Z', 'S', 'R', 'C', 'H', 1};
constexpr uint64_t kFormat = 5;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Header words after the magic.
enum Word : size_t {
  kFormatWord,
  kCatalogDevice,
  kCatalogInode,
  kCatalogSize,
  kCatalogModified,
  kCatalogChanged,
  kSourceCount,
  kChunkCount,
  kSourcesOffset,
  kChunksOffset,
  kStringsOffset,
  kStringsSize,
  kOffsetsOffset,
  kBucketMask,
  kPostingsOffset,
  kPostingsSize,
  kTotalSize,
  kHeaderWords
};
constexpr size_t kHeaderBytes = sizeof kMagic + kHeaderWords * 8;
// id, name, library (offset, length each), first chunk, chunk count, index
// path (offset, length), whether the index is known, its identity (5 words)
constexpr size_t kSourceWords = 16;
// 32-bit words, the strings being under 4 GiB: id, lowered, changes,
// section (offset, length each), page (low, high), has page, padding.
constexpr size_t kChunkWords = 12;
constexpr uint32_t kNoSection = std::numeric_limits<uint32_t>::max();

uint64_t word_at(const uint8_t* p, size_t index) {
  uint64_t v;
  std::memcpy(&v, p + index * 8, 8);
  return v;
}

uint32_t u32_at(const uint8_t* p, size_t index) {
  uint32_t v;
  std::memcpy(&v, p + index * 4, 4);
  return v;
}

void put_word(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void pad8(std::string& out) { out.append((8 - out.size() % 8) % 8, '\0'); }

// Within [0, size) without overflow.
bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// A folder of ours under the cache folder: made 0700, and refused when it is
// a link or someone else's.
support::Status own_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return support::fail(support::os_error_text(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return support::fail(support::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return support::fail("not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return support::fail(support::os_error_text(errno));
  return {};
}

}  // namespace

SearchSnapshot::~SearchSnapshot() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

std::optional<std::filesystem::path> SearchSnapshot::path_for(const std::filesystem::path& store_root) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') base = xdg;
  else if (home && *home == '/') base = std::filesystem::path(home) / ".cache";
  else return std::nullopt;
  auto root = store_root.lexically_normal();
  auto app = root.parent_path().filename();
  if (app.empty() || app == "." || app == "..") app = "tavo-rizo";
  return base / app / "knowledge-search" / fmt::format("{:016x}.idx", fnv1a(root.string()));
}

std::string SearchSnapshot::encode(const FileIdentity& catalog, const std::vector<Input>& sources) {
  std::string strings;
  auto add_string = [&](std::string_view s, std::string& table) {
    put_word(table, strings.size());
    put_word(table, s.size());
    strings.append(s);
  };
  std::string source_table, chunk_table;
  std::vector<std::string_view> lowered;
  uint64_t chunk_count = 0;
  bool too_big = false;
  auto add_short = [&](std::string_view s) {
    if (strings.size() + s.size() >= kNoSection) too_big = true;
    put_u32(chunk_table, static_cast<uint32_t>(strings.size()));
    put_u32(chunk_table, static_cast<uint32_t>(s.size()));
    strings.append(s);
  };
  auto add_chunk = [&](std::string_view id, std::string_view lowered_text, std::string_view changes,
                       std::optional<std::string_view> section, std::optional<uint64_t> page) {
    add_short(id);
    add_short(lowered_text);
    add_short(changes);
    if (section) {
      add_short(*section);
    } else {
      put_u32(chunk_table, 0);
      put_u32(chunk_table, kNoSection);
    }
    put_u32(chunk_table, static_cast<uint32_t>(page.value_or(0)));
    put_u32(chunk_table, static_cast<uint32_t>(page.value_or(0) >> 32));
    put_u32(chunk_table, page ? 1 : 0);
    put_u32(chunk_table, 0);
  };
  // Every chunk first, so that the strings of the sources come together at
  // the front: a new start reads them all, and only the chunks it scores.
  struct ChunkView {
    std::string_view id, lowered, changes;
    std::optional<std::string_view> section;
    std::optional<uint64_t> page;
  };
  std::vector<ChunkView> views;
  std::vector<uint64_t> counts;
  for (const auto& source : sources) {
    const size_t before = views.size();
    if (source.chunks) {
      for (const auto& chunk : source.chunks->chunks)
        views.push_back({chunk.id, chunk.text.lowered(), chunk.text.changes(),
                         chunk.section ? std::optional<std::string_view>(*chunk.section) : std::nullopt, chunk.page});
    } else if (source.from) {
      auto from = source.from->source(source.from_source);
      for (uint32_t i = 0; i < from.chunk_count; ++i)
        if (auto chunk = source.from->chunk(from.first_chunk + i))
          views.push_back({chunk->id, chunk->lowered, chunk->changes, chunk->section, chunk->page});
    }
    counts.push_back(views.size() - before);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    add_string(source.id, source_table);
    add_string(source.name, source_table);
    add_string(source.library, source_table);
    put_word(source_table, chunk_count);
    put_word(source_table, counts[i]);
    chunk_count += counts[i];
    add_string(source.index_path, source_table);
    put_word(source_table, source.index ? 1 : 0);
    FileIdentity index = source.index.value_or(FileIdentity{});
    for (uint64_t w : {static_cast<uint64_t>(index.device), static_cast<uint64_t>(index.inode),
                       static_cast<uint64_t>(index.size), static_cast<uint64_t>(index.modified_ns),
                       static_cast<uint64_t>(index.changed_ns)})
      put_word(source_table, w);
  }
  for (const auto& v : views) add_chunk(v.id, v.lowered, v.changes, v.section, v.page);
  std::vector<ChunkView>().swap(views);
  // The lowered texts, now that the strings no longer grow.
  if (too_big) return {};
  for (size_t k = 0; k < chunk_count; ++k) {
    const auto* r = reinterpret_cast<const uint8_t*>(chunk_table.data()) + k * kChunkWords * 4;
    lowered.push_back(std::string_view(strings).substr(u32_at(r, 2), u32_at(r, 3)));
  }
  ChunkFilter filter(lowered);
  const auto& view = filter.view();
  const size_t bucket_words = filter.usable() ? size_t{view.bucket_mask} + 2 : 0;

  std::string out(kMagic, sizeof kMagic);
  out.resize(kHeaderBytes);
  uint64_t header[kHeaderWords] = {};
  header[kFormatWord] = kFormat;
  header[kCatalogDevice] = static_cast<uint64_t>(catalog.device);
  header[kCatalogInode] = static_cast<uint64_t>(catalog.inode);
  header[kCatalogSize] = static_cast<uint64_t>(catalog.size);
  header[kCatalogModified] = static_cast<uint64_t>(catalog.modified_ns);
  header[kCatalogChanged] = static_cast<uint64_t>(catalog.changed_ns);
  header[kSourceCount] = sources.size();
  header[kChunkCount] = chunk_count;
  header[kSourcesOffset] = out.size();
  out += source_table;
  header[kChunksOffset] = out.size();
  out += chunk_table;
  header[kStringsOffset] = out.size();
  header[kStringsSize] = strings.size();
  out += strings;
  std::string().swap(strings);
  pad8(out);
  header[kOffsetsOffset] = out.size();
  header[kBucketMask] = filter.usable() ? view.bucket_mask : kNone;
  if (bucket_words) out.append(reinterpret_cast<const char*>(view.offsets), bucket_words * sizeof(uint32_t));
  header[kPostingsOffset] = out.size();
  header[kPostingsSize] = filter.usable() ? view.postings_size : 0;
  if (filter.usable()) out.append(reinterpret_cast<const char*>(view.postings), view.postings_size);
  header[kTotalSize] = out.size();
  std::memcpy(out.data() + sizeof kMagic, header, sizeof header);
  return out;
}

std::shared_ptr<const SearchSnapshot> SearchSnapshot::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderBytes)) {
    ::close(fd);
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  std::shared_ptr<SearchSnapshot> snap(new SearchSnapshot());
  snap->data_ = static_cast<const uint8_t*>(mapped);
  snap->size_ = static_cast<size_t>(st.st_size);
  // A search reads a header, a few chunks' records and texts, bucket
  // offsets and short posting lists here and there: a page not in memory is
  // read alone, not with the megabyte around it. What it reads whole (the
  // source table, long lists) is mapped in one call.
  (void)::madvise(mapped, snap->size_, MADV_RANDOM);

  const uint8_t* h = snap->data_ + sizeof kMagic;
  const uint64_t size = snap->size_;
  if (std::memcmp(snap->data_, kMagic, sizeof kMagic) != 0 || word_at(h, kFormatWord) != kFormat ||
      word_at(h, kTotalSize) != size)
    return nullptr;
  snap->catalog_ = FileIdentity{.device = static_cast<dev_t>(word_at(h, kCatalogDevice)),
                                .inode = static_cast<ino_t>(word_at(h, kCatalogInode)),
                                .size = static_cast<off_t>(word_at(h, kCatalogSize)),
                                .modified_ns = static_cast<int64_t>(word_at(h, kCatalogModified)),
                                .changed_ns = static_cast<int64_t>(word_at(h, kCatalogChanged))};
  const uint64_t sources = word_at(h, kSourceCount), chunks = word_at(h, kChunkCount);
  if (sources > size / (kSourceWords * 8) || chunks > size / (kChunkWords * 4) ||
      chunks >= std::numeric_limits<uint32_t>::max() ||
      !fits(word_at(h, kSourcesOffset), sources * kSourceWords * 8, size) ||
      !fits(word_at(h, kChunksOffset), chunks * kChunkWords * 4, size) ||
      !fits(word_at(h, kStringsOffset), word_at(h, kStringsSize), size))
    return nullptr;
  snap->source_count_ = sources;
  snap->chunk_count_ = chunks;
  snap->sources_ = snap->data_ + word_at(h, kSourcesOffset);
  snap->chunks_ = snap->data_ + word_at(h, kChunksOffset);
  snap->strings_offset_ = word_at(h, kStringsOffset);
  snap->strings_size_ = word_at(h, kStringsSize);

  // Every search reads the source table whole.
  read_ahead(snap->sources_, sources * kSourceWords * 8);
  map_in(snap->sources_, sources * kSourceWords * 8);

  // Sources cover the chunks in order, and their texts fit.
  uint64_t next = 0;
  for (size_t i = 0; i < sources; ++i) {
    const uint8_t* r = snap->sources_ + i * kSourceWords * 8;
    for (size_t s : {0, 2, 4, 8})
      if (!fits(word_at(r, s), word_at(r, s + 1), snap->strings_size_)) return nullptr;
    if (word_at(r, 6) != next || word_at(r, 7) > chunks - next) return nullptr;
    next += word_at(r, 7);
  }
  if (next != chunks) return nullptr;

  const uint64_t mask = word_at(h, kBucketMask);
  if (mask != kNone) {
    if (mask >= std::numeric_limits<uint32_t>::max() || word_at(h, kOffsetsOffset) % 4 != 0 ||
        !fits(word_at(h, kOffsetsOffset), (mask + 2) * sizeof(uint32_t), size) ||
        !fits(word_at(h, kPostingsOffset), word_at(h, kPostingsSize), size))
      return nullptr;
    snap->filter_ = ChunkFilter::over(
        ChunkFilter::View{.bucket_mask = static_cast<uint32_t>(mask),
                          .offsets = reinterpret_cast<const uint32_t*>(snap->data_ + word_at(h, kOffsetsOffset)),
                          .postings = snap->data_ + word_at(h, kPostingsOffset),
                          .postings_size = word_at(h, kPostingsSize),
                          .chunk_count = static_cast<uint32_t>(chunks),
                          .mapped = true});
  }
  return snap;
}

std::string_view SearchSnapshot::text(uint64_t offset, uint64_t length) const {
  return {reinterpret_cast<const char*>(data_ + strings_offset_ + offset), length};
}

SearchSnapshot::Source SearchSnapshot::source(size_t i) const {
  const uint8_t* r = sources_ + i * kSourceWords * 8;
  return Source{.id = text(word_at(r, 0), word_at(r, 1)),
                .name = text(word_at(r, 2), word_at(r, 3)),
                .library = text(word_at(r, 4), word_at(r, 5)),
                .first_chunk = static_cast<uint32_t>(word_at(r, 6)),
                .chunk_count = static_cast<uint32_t>(word_at(r, 7)),
                .index_path = text(word_at(r, 8), word_at(r, 9)),
                .index = word_at(r, 10) ? std::optional<FileIdentity>(FileIdentity{
                                              .device = static_cast<dev_t>(word_at(r, 11)),
                                              .inode = static_cast<ino_t>(word_at(r, 12)),
                                              .size = static_cast<off_t>(word_at(r, 13)),
                                              .modified_ns = static_cast<int64_t>(word_at(r, 14)),
                                              .changed_ns = static_cast<int64_t>(word_at(r, 15))})
                                        : std::nullopt};
}

size_t SearchSnapshot::source_of_chunk(uint32_t chunk) const {
  // The last source that starts at or before it; sources cover the chunks in order.
  size_t low = 0, high = source_count_;
  while (high - low > 1) {
    size_t mid = low + (high - low) / 2;
    if (word_at(sources_ + mid * kSourceWords * 8, 6) <= chunk) low = mid;
    else high = mid;
  }
  return low;
}

std::optional<size_t> SearchSnapshot::find_source(std::string_view id) const {
  // Only a search after a write asks: a new start does not pay for the table.
  std::call_once(source_ids_made_, [this] {
    source_ids_.reserve(source_count_);
    for (size_t i = 0; i < source_count_; ++i) source_ids_.emplace(source(i).id, i);
  });
  auto it = source_ids_.find(id);
  if (it == source_ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<SearchSnapshot::Chunk> SearchSnapshot::chunk(size_t i) const {
  if (i >= chunk_count_) return std::nullopt;
  const uint8_t* r = chunks_ + i * kChunkWords * 4;
  for (size_t s = 0; s < 3; ++s)
    if (!fits(u32_at(r, 2 * s), u32_at(r, 2 * s + 1), strings_size_)) return std::nullopt;
  Chunk out{.id = text(u32_at(r, 0), u32_at(r, 1)),
            .page = std::nullopt,
            .section = std::nullopt,
            .lowered = text(u32_at(r, 2), u32_at(r, 3)),
            .changes = text(u32_at(r, 4), u32_at(r, 5))};
  if (u32_at(r, 7) != kNoSection) {
    if (!fits(u32_at(r, 6), u32_at(r, 7), strings_size_)) return std::nullopt;
    out.section = text(u32_at(r, 6), u32_at(r, 7));
  }
  if (u32_at(r, 10)) out.page = (uint64_t{u32_at(r, 9)} << 32) | u32_at(r, 8);
  return out;
}

support::Result<std::filesystem::path> write_search_snapshot_temp(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path().parent_path(), ec);
  if (ec) return support::fail(support::os_error_text(ec.value()));
  TRY(own_folder(dir.parent_path()));
  TRY(own_folder(dir));
  // What a job ended by a quit left behind; one job per folder runs at once.
  const std::string prefix = path.filename().string() + ".tmp.";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) ::unlink(entry.path().c_str());
  std::string name = (dir / (prefix + "XXXXXX")).string();
  // Created new (O_EXCL, mode 0600): a planted link is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  auto written = support::write_all(fd, bytes);
  bool synced = written && ::fsync(fd) == 0;
  int sync_error = errno;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(name.c_str());
    return support::fail(written ? support::os_error_text(sync_error) : written.error());
  }
  return std::filesystem::path(name);
}

}  // namespace knowledge
