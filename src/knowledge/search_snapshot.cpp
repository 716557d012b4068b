#include "knowledge/search_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <span>

#include <fmt/format.h>

#include "knowledge/mapped_pages.h"

namespace knowledge {

// A checksum of bytes given in pieces: four words at a time in four lanes,
// so that it keeps up with the writing and with a first read.
class StreamSum {
 public:
  void add(std::string_view bytes) {
    size_t i = 0;
    for (; i < bytes.size() && filled_ != 0; ++i) put_byte(bytes[i]);
    for (; i + 32 <= bytes.size(); i += 32) {
      uint64_t w[4];
      std::memcpy(w, bytes.data() + i, 32);
      for (int k = 0; k < 4; ++k) take(k, w[k]);
    }
    for (; i < bytes.size(); ++i) put_byte(bytes[i]);
  }
  uint64_t value() {
    if (filled_) {
      uint64_t w[4];
      std::memcpy(w, pending_, sizeof w);
      for (int k = 0; k < 4; ++k) take(k, w[k]);
      filled_ = 0;
    }
    uint64_t sum = 0;
    for (uint64_t lane : lanes_) sum = (sum ^ lane) * 0x9E3779B97F4A7C15ULL;
    return sum ^ (sum >> 31);
  }

 private:
  void put_byte(char c) {
    pending_[filled_] = c;
    if (++filled_ == sizeof pending_) {
      uint64_t w[4];
      std::memcpy(w, pending_, sizeof w);
      for (int k = 0; k < 4; ++k) take(k, w[k]);
      std::memset(pending_, 0, sizeof pending_);
      filled_ = 0;
    }
  }
  void take(int lane, uint64_t word) {
    uint64_t& sum = lanes_[lane];
    sum = (sum ^ word) * 0x9E3779B97F4A7C15ULL;
    sum ^= sum >> 29;
  }
  uint64_t lanes_[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};
  char pending_[32] = {};
  size_t filled_ = 0;
};

namespace {

constexpr char kMagic[8] = {'T', 'R', 'Z', 'S', 'R', 'C', 'H', 1};
constexpr uint64_t kFormat = 8;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Header words after the magic.
enum Word : size_t {
  kFormatWord,
  kUid,
  kSourceCount,
  kChunkCount,
  kSourcesOffset,
  kChunksOffset,
  kStringsOffset,
  kStringsSize,
  kSourceStringsAt,  // within the strings
  kSourceStringsSize,
  kOffsetsOffset,
  kBucketMask,  // kNone without a filter
  kPostingsOffset,
  kPostingsSize,
  // The filter's parts: how many, and where their table is (ChunkFilter::View).
  kPartCount,
  kPartTableOffset,
  kTotalSize,
  // Where the checksums of the file's pages start: one word per page of
  // the bytes before it (the first page without the header), checked when
  // a page is first read. So a page a crash left unwritten, or one another
  // program changed, is noticed where it is read, without reading the
  // whole file when it is opened.
  kPageSumsOffset,
  // Of the header's other words and the page checksums.
  kChecksum,
  kHeaderWords
};
constexpr size_t kHeaderBytes = sizeof kMagic + kHeaderWords * 8;
// id, name, library (offset, length each), first chunk, chunk count, index
// path (offset, length), whether the index is known, its identity (5 words)
constexpr size_t kSourceWords = 16;
// 32-bit words, the chunk strings being under 4 GiB: id, lowered, changes,
// section (offset, length each), page (low, high), has page, padding.
constexpr size_t kChunkWords = 12;
constexpr uint32_t kNoSection = std::numeric_limits<uint32_t>::max();

// Written out in pieces of this size; read-once pages are given back in
// pieces of at least this size.
constexpr size_t kWriteBuffer = size_t{64} << 10;
constexpr size_t kReleaseStep = size_t{16} << 20;
// Merges give back what they read of inputs larger than this.
constexpr size_t kReleaseAboveBytes = size_t{8} << 20;
// Warmed whole up to this size; of a larger file only the tables. A search
// reads few of a large file's texts, and warmed they would stay resident:
// the texts of a large index's segments, next to it while it is made.
constexpr size_t kWarmWholeBytes = size_t{16} << 20;

// Pages of the file, each with its own checksum.
constexpr uint64_t kSummedPage = 4096;
// Ranges read from the file rather than the mapping, at most.
constexpr size_t kReadBytesMost = size_t{64} << 10;

uint64_t page_sum(const uint8_t* from, size_t length) {
  StreamSum sum;
  sum.add(std::string_view(reinterpret_cast<const char*>(from), length));
  return sum.value();
}

// The checksum of the header (its checksum word taken as zero) and the page checksums.
uint64_t header_sum(const uint64_t* words, std::string_view page_sums) {
  uint64_t copy[kHeaderWords];
  std::memcpy(copy, words, sizeof copy);
  copy[kChecksum] = 0;
  StreamSum sum;
  sum.add(std::string_view(reinterpret_cast<const char*>(copy), sizeof copy));
  sum.add(page_sums);
  return sum.value();
}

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

// Within [0, size) without overflow.
bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

uintptr_t page_size() {
  static const auto size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The whole pages inside [from, to) leave this process's memory; they stay
// in the file and come back if read again.
void release_pages(const void* from, const void* to) {
  const uintptr_t page = page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// A folder of ours under the cache folder: made 0700, and refused when it is
// a link or someone else's.
support::Status own_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return support::fail(support::os_error_text(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return support::fail(support::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return support::fail("not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return support::fail(support::os_error_text(errno));
  return {};
}

uint64_t random_uid() {
  std::random_device device;
  uint64_t uid = 0;
  while (uid == 0) uid = (uint64_t{device()} << 32) | device();
  return uid;
}

}  // namespace

// ---------------------------------------------------------------- reading

SearchSnapshot::~SearchSnapshot() {
  // Unguarded before unmapped: the slot may then serve another mapping.
  guard_.reset();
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

std::shared_ptr<const SearchSnapshot> SearchSnapshot::open(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderBytes))
    return nullptr;
  void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) return nullptr;
  std::shared_ptr<SearchSnapshot> snap(new SearchSnapshot());
  snap->data_ = static_cast<const uint8_t*>(mapped);
  snap->size_ = static_cast<size_t>(st.st_size);
  snap->fd_ = std::move(fd);
  // Guarded before the first read: the file may be cut short at any time.
  snap->guard_ = MappingGuard::guard(mapped, snap->size_);
  if (!snap->guard_) return nullptr;
  // A search reads a header, a few chunks' records and texts, bucket
  // offsets and short posting lists here and there: a page not in memory is
  // read alone, not with the megabyte around it. What it reads whole (the
  // source table, long lists) is mapped in one call.
  (void)::madvise(mapped, snap->size_, MADV_RANDOM);

  snap->modified_ns_ = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;

  // The header and the page checksums are read from the file, not the
  // mapping: what is checked is what is then used.
  const uint64_t size = snap->size_;
  uint8_t head[kHeaderBytes];
  if (::pread(snap->fd_.get(), head, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) return nullptr;
  const uint8_t* h = head + sizeof kMagic;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || word_at(h, kFormatWord) != kFormat ||
      word_at(h, kTotalSize) != size)
    return nullptr;
  const uint64_t sums_at = word_at(h, kPageSumsOffset);
  if (sums_at < kHeaderBytes || sums_at > size) return nullptr;
  const uint64_t pages = (sums_at + kSummedPage - 1) / kSummedPage;
  if ((size - sums_at) / 8 != pages || (size - sums_at) % 8 != 0) return nullptr;
  snap->page_sums_.resize(pages);
  if (pages > 0 && ::pread(snap->fd_.get(), snap->page_sums_.data(), pages * 8, static_cast<off_t>(sums_at)) !=
                       static_cast<ssize_t>(pages * 8))
    return nullptr;
  uint64_t words[kHeaderWords];
  std::memcpy(words, h, sizeof words);
  if (header_sum(words, std::string_view(reinterpret_cast<const char*>(snap->page_sums_.data()), pages * 8)) !=
      word_at(h, kChecksum))
    return nullptr;
  snap->summed_end_ = sums_at;
  snap->page_checked_ = std::make_unique<std::atomic<uint64_t>[]>((pages + 63) / 64);
  snap->page_read_ = std::make_unique<std::atomic<uint64_t>[]>((pages + 63) / 64);
  snap->uid_ = word_at(h, kUid);
  const uint64_t sources = word_at(h, kSourceCount), chunks = word_at(h, kChunkCount);
  if (sources > size / (kSourceWords * 8) || chunks > size / (kChunkWords * 4) ||
      chunks >= std::numeric_limits<uint32_t>::max() ||
      !fits(word_at(h, kSourcesOffset), sources * kSourceWords * 8, size) ||
      !fits(word_at(h, kChunksOffset), chunks * kChunkWords * 4, size) ||
      !fits(word_at(h, kStringsOffset), word_at(h, kStringsSize), size) ||
      !fits(word_at(h, kSourceStringsAt), word_at(h, kSourceStringsSize), word_at(h, kStringsSize)))
    return nullptr;
  snap->source_count_ = sources;
  snap->chunk_count_ = chunks;
  snap->sources_ = snap->data_ + word_at(h, kSourcesOffset);
  snap->chunks_ = snap->data_ + word_at(h, kChunksOffset);
  snap->strings_offset_ = word_at(h, kStringsOffset);
  snap->strings_size_ = word_at(h, kStringsSize);

  // Every search reads the source table whole, and names from its strings.
  const uint8_t* source_strings = snap->data_ + snap->strings_offset_ + word_at(h, kSourceStringsAt);
  read_ahead(snap->sources_, sources * kSourceWords * 8);
  read_ahead(source_strings, word_at(h, kSourceStringsSize));
  map_in(snap->sources_, sources * kSourceWords * 8);
  map_in(source_strings, word_at(h, kSourceStringsSize));
  if (!snap->holds(snap->sources_, sources * kSourceWords * 8) ||
      !snap->holds(source_strings, word_at(h, kSourceStringsSize)))
    return nullptr;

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
    const uint64_t parts = word_at(h, kPartCount);
    if (parts == 0 || parts > chunks + 1 || word_at(h, kOffsetsOffset) % 4 != 0 ||
        word_at(h, kPartTableOffset) % 4 != 0 || !fits(word_at(h, kPartTableOffset), parts * 3 * sizeof(uint32_t), size))
      return nullptr;
    const auto* table = reinterpret_cast<const uint32_t*>(snap->data_ + word_at(h, kPartTableOffset));
    if (!snap->holds(table, parts * 3 * sizeof(uint32_t))) return nullptr;
    auto buckets = ChunkFilter::buckets_of(table, static_cast<uint32_t>(parts), static_cast<uint32_t>(chunks));
    if (!buckets || !fits(word_at(h, kOffsetsOffset), (*buckets + 1) * sizeof(uint32_t), size) ||
        !fits(word_at(h, kPostingsOffset), word_at(h, kPostingsSize), size))
      return nullptr;
    snap->filter_ = ChunkFilter::over(
        ChunkFilter::View{.bucket_mask = 0,
                          .offsets = reinterpret_cast<const uint32_t*>(snap->data_ + word_at(h, kOffsetsOffset)),
                          .postings = snap->data_ + word_at(h, kPostingsOffset),
                          .postings_size = word_at(h, kPostingsSize),
                          .chunk_count = static_cast<uint32_t>(chunks),
                          .part_table = table,
                          .parts = static_cast<uint32_t>(parts),
                          .mapped = true,
                          .check = snap.get()});
    if (!snap->filter_.usable()) return nullptr;
  }
  if (!snap->intact()) return nullptr;
  return snap;
}

bool SearchSnapshot::intact() const {
  struct stat st;
  return !guard_->damaged() && !changed_.load(std::memory_order_relaxed) && ::fstat(fd_.get(), &st) == 0 &&
         st.st_size == static_cast<off_t>(size_) &&
         int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec == modified_ns_;
}

bool SearchSnapshot::holds(const void* from, size_t length) const {
  const auto* start = static_cast<const uint8_t*>(from);
  if (length == 0 || start < data_ || start >= data_ + summed_end_) return true;
  // Once one page did not match, nothing of the file is trusted.
  if (changed_.load(std::memory_order_relaxed)) return false;
  const uint64_t offset = static_cast<uint64_t>(start - data_);
  const uint64_t end = std::min<uint64_t>(summed_end_, offset + length);
  bool same = true;
  for (uint64_t page = offset / kSummedPage; page * kSummedPage < end; ++page) {
    auto& word = page_checked_[page / 64];
    const uint64_t bit = uint64_t{1} << (page % 64);
    if (word.load(std::memory_order_acquire) & bit) continue;
    const uint64_t page_start = std::max<uint64_t>(page * kSummedPage, kHeaderBytes);
    const uint64_t page_end = std::min<uint64_t>((page + 1) * kSummedPage, summed_end_);
    if (page_sum(data_ + page_start, page_end - page_start) != page_sums_[page]) {
      changed_.store(true, std::memory_order_relaxed);
      same = false;
      continue;
    }
    word.fetch_or(bit, std::memory_order_acq_rel);
  }
  return same;
}

std::optional<std::string_view> SearchSnapshot::read_bytes(const void* from, size_t length, std::string& buffer) const {
  const auto* start = static_cast<const uint8_t*>(from);
  const std::string_view mapped(static_cast<const char*>(from), length);
  const bool summed = length > 0 && start >= data_ && start < data_ + summed_end_ &&
                      length <= summed_end_ - static_cast<uint64_t>(start - data_);
  // A large range is mapped in one call where it is read, as before.
  if (!summed || length > kReadBytesMost) return holds(from, length) ? std::optional(mapped) : std::nullopt;
  if (changed_.load(std::memory_order_relaxed)) return std::nullopt;
  const uint64_t offset = static_cast<uint64_t>(start - data_);
  const uint64_t first = offset / kSummedPage, last = (offset + length - 1) / kSummedPage;
  auto checked = [&](uint64_t page) {
    return (page_checked_[page / 64].load(std::memory_order_acquire) & (uint64_t{1} << (page % 64))) != 0;
  };
  bool all_checked = true;
  for (uint64_t page = first; page <= last && all_checked; ++page) all_checked = checked(page);
  if (all_checked) return mapped;
  const uint64_t read_from = first * kSummedPage;
  const uint64_t read_to = std::min<uint64_t>((last + 1) * kSummedPage, summed_end_);
  buffer.resize(read_to - read_from);
  for (size_t done = 0; done < buffer.size();) {
    const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(read_from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cut short since it was opened.
      changed_.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  for (uint64_t page = first; page <= last; ++page) {
    if (checked(page) || (page_read_[page / 64].load(std::memory_order_acquire) & (uint64_t{1} << (page % 64))))
      continue;
    const uint64_t page_start = std::max<uint64_t>(page * kSummedPage, kHeaderBytes);
    const uint64_t page_end = std::min<uint64_t>((page + 1) * kSummedPage, summed_end_);
    if (page_sum(bytes + (page_start - read_from), page_end - page_start) != page_sums_[page]) {
      changed_.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    page_read_[page / 64].fetch_or(uint64_t{1} << (page % 64), std::memory_order_acq_rel);
  }
  return std::string_view(buffer).substr(offset - read_from, length);
}

void SearchSnapshot::map_source(size_t i) const {
  const auto source = this->source(i);
  if (source.chunk_count == 0) return;
  const uint8_t* first = chunks_ + uint64_t{source.first_chunk} * kChunkWords * 4;
  map_in(first, uint64_t{source.chunk_count} * kChunkWords * 4);
  // A source's strings follow one another, from its first chunk's id.
  const uint8_t* last = first + (uint64_t{source.chunk_count} - 1) * kChunkWords * 4;
  uint64_t from = u32_at(first, 0), to = 0;
  for (size_t s = 0; s < 4; ++s)
    if (fits(u32_at(last, 2 * s), u32_at(last, 2 * s + 1), strings_size_))
      to = std::max<uint64_t>(to, uint64_t{u32_at(last, 2 * s)} + u32_at(last, 2 * s + 1));
  if (from < to && to <= strings_size_) map_in(data_ + strings_offset_ + from, to - from);
}

void SearchSnapshot::warm() const {
  warmed_.store(true, std::memory_order_relaxed);
  const uintptr_t page = page_size();
  volatile uint8_t sink = 0;
  // Each page's checksum too: a search then finds it checked.
  auto read = [&](const uint8_t* from, uint64_t length) {
    if (length == 0) return;
    const auto* start = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(from) & ~(page - 1));
    for (const uint8_t* p = start; p < from + length; p += page) sink = sink + *p;
    (void)holds(from, length);
  };
  if (size_ <= kWarmWholeBytes) return read(data_, size_);
  read(data_, kHeaderBytes);
  read(sources_, source_count_ * kSourceWords * 8);
  read(chunks_, chunk_count_ * kChunkWords * 4);
  const auto& view = filter_.view();
  if (filter_.usable() && view.part_table) {
    read(reinterpret_cast<const uint8_t*>(view.part_table), size_t{view.parts} * 3 * 4);
    if (auto buckets = ChunkFilter::buckets_of(view.part_table, view.parts, view.chunk_count))
      read(reinterpret_cast<const uint8_t*>(view.offsets), (*buckets + 1) * 4);
  }
}

void SearchSnapshot::release(std::string_view range) const {
  const auto* from = reinterpret_cast<const uint8_t*>(range.data());
  if (from < data_ || range.size() > size_ || from - data_ > static_cast<std::ptrdiff_t>(size_ - range.size())) return;
  release_pages(from, from + range.size());
}

std::string_view SearchSnapshot::text(uint64_t offset, uint64_t length) const {
  return {reinterpret_cast<const char*>(data_ + strings_offset_ + offset), length};
}

SearchSnapshot::Source SearchSnapshot::source(size_t i) const {
  const uint8_t* r = sources_ + i * kSourceWords * 8;
  // Checked at open; checked again, as another program may have changed the
  // file since (its pages then read as zeros).
  auto string_at = [&](size_t word) {
    return fits(word_at(r, word), word_at(r, word + 1), strings_size_) ? text(word_at(r, word), word_at(r, word + 1))
                                                                       : std::string_view();
  };
  const uint64_t first = std::min<uint64_t>(word_at(r, 6), chunk_count_);
  return Source{.id = string_at(0),
                .name = string_at(2),
                .library = string_at(4),
                .first_chunk = static_cast<uint32_t>(first),
                .chunk_count = static_cast<uint32_t>(std::min<uint64_t>(word_at(r, 7), chunk_count_ - first)),
                .index_path = string_at(8),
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

std::optional<SearchSnapshot::Chunk> SearchSnapshot::chunk(size_t i) const { return chunk_in(i, nullptr); }

std::optional<SearchSnapshot::Chunk> SearchSnapshot::chunk(size_t i, std::string& buffer) const {
  return chunk_in(i, &buffer);
}

std::optional<SearchSnapshot::Chunk> SearchSnapshot::chunk_in(size_t i, std::string* buffer) const {
  if (i >= chunk_count_) return std::nullopt;
  const uint8_t* r = chunks_ + i * kChunkWords * 4;
  if (!holds(r, kChunkWords * 4)) return std::nullopt;
  // Read once: a file cut short meanwhile reads as zeros from then on, and
  // the strings are cut from the range by these very words.
  uint32_t w[kChunkWords];
  std::memcpy(w, r, sizeof w);
  const bool has_section = w[7] != kNoSection;
  // The range of its strings, read at once.
  uint64_t from = std::numeric_limits<uint64_t>::max(), to = 0;
  for (size_t s = 0; s < (has_section ? 4u : 3u); ++s) {
    if (!fits(w[2 * s], w[2 * s + 1], strings_size_)) return std::nullopt;
    from = std::min<uint64_t>(from, w[2 * s]);
    to = std::max<uint64_t>(to, uint64_t{w[2 * s]} + w[2 * s + 1]);
  }
  const uint8_t* strings = data_ + strings_offset_ + from;
  const auto length = static_cast<size_t>(to - from);
  std::optional<std::string_view> bytes;
  if (buffer) {
    bytes = read_bytes(strings, length, *buffer);
  } else if (holds(strings, length)) {
    bytes = std::string_view(reinterpret_cast<const char*>(strings), length);
  }
  if (!bytes) return std::nullopt;
  auto string_at = [&](size_t word) { return bytes->substr(w[word] - from, w[word + 1]); };
  Chunk out{.id = string_at(0),
            .page = std::nullopt,
            .section = std::nullopt,
            .lowered = string_at(2),
            .changes = string_at(4)};
  if (has_section) out.section = string_at(6);
  if (w[10]) out.page = (uint64_t{w[9]} << 32) | w[8];
  return out;
}

// ---------------------------------------------------------------- writing

support::Status make_index_folders(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path().parent_path(), ec);
  if (ec) return support::fail(support::os_error_text(ec.value()));
  TRY(own_folder(dir.parent_path()));
  return own_folder(dir);
}

support::Result<SearchSnapshotWriter> SearchSnapshotWriter::create(const std::filesystem::path& path) {
  TRY(make_index_folders(path));
  auto dir = path.parent_path();
  std::string name = (dir / (path.stem().string() + ".tmp.XXXXXX")).string();
  // Created new (O_EXCL, mode 0600): a planted link is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  SearchSnapshotWriter writer;
  writer.fd_.reset(fd);
  writer.temp_ = name;
  writer.uid_ = random_uid();
  writer.page_sum_ = std::make_unique<StreamSum>();
  // The header is written last, over this.
  writer.put(std::string(kHeaderBytes, '\0'));
  return writer;
}

SearchSnapshotWriter::SearchSnapshotWriter(SearchSnapshotWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      handed_over_(other.handed_over_),
      uid_(other.uid_),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      chunk_strings_(other.chunk_strings_),
      too_big_(other.too_big_),
      error_(std::move(other.error_)),
      chunk_table_(std::move(other.chunk_table_)),
      sources_(std::move(other.sources_)),
      chunk_count_(other.chunk_count_),
      released_from_(other.released_from_),
      read_low_(other.read_low_),
      read_high_(other.read_high_),
      page_sum_(std::move(other.page_sum_)),
      page_sums_(std::move(other.page_sums_)),
      summing_(other.summing_) {
  other.handed_over_ = true;
}

SearchSnapshotWriter::~SearchSnapshotWriter() {
  if (!handed_over_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void SearchSnapshotWriter::put(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kWriteBuffer) (void)flush();
}

bool SearchSnapshotWriter::flush() {
  if (buffer_.empty() || error_) {
    buffer_.clear();
    return !error_;
  }
  if (summing_) {
    // Per page of the file; the header, written last, is not summed.
    uint64_t at = written_;
    std::string_view rest(buffer_);
    if (at < kHeaderBytes) {
      const auto skip = std::min<uint64_t>(kHeaderBytes - at, rest.size());
      rest.remove_prefix(skip);
      at += skip;
    }
    while (!rest.empty()) {
      const auto take = std::min<uint64_t>(kSummedPage - at % kSummedPage, rest.size());
      page_sum_->add(rest.substr(0, take));
      rest.remove_prefix(take);
      at += take;
      if (at % kSummedPage == 0) end_page_sum();
    }
  }
  if (auto written = support::write_all(fd_.get(), buffer_); !written) error_ = written.error();
  written_ += buffer_.size();
  buffer_.clear();
  return !error_;
}

void SearchSnapshotWriter::end_page_sum() {
  put_word(page_sums_, page_sum_->value());
  *page_sum_ = StreamSum();
}

void SearchSnapshotWriter::begin_source(const SourceFields& source) {
  sources_.push_back(PendingSource{.id = std::string(source.id),
                                   .name = std::string(source.name),
                                   .library = std::string(source.library),
                                   .index_path = std::string(source.index_path),
                                   .index = source.index,
                                   .first_chunk = chunk_count_,
                                   .chunk_count = 0});
}

void SearchSnapshotWriter::add_chunk(std::string_view id, std::string_view lowered, std::string_view changes,
                                     std::optional<std::string_view> section, std::optional<uint64_t> page) {
  if (sources_.empty()) return;
  auto add_short = [&](std::string_view s) {
    if (chunk_strings_ + s.size() >= kNoSection) too_big_ = true;
    put_u32(chunk_table_, static_cast<uint32_t>(chunk_strings_));
    put_u32(chunk_table_, static_cast<uint32_t>(s.size()));
    put(s);
    chunk_strings_ += s.size();
  };
  add_short(id);
  add_short(lowered);
  add_short(changes);
  if (section) {
    add_short(*section);
  } else {
    put_u32(chunk_table_, 0);
    put_u32(chunk_table_, kNoSection);
  }
  put_u32(chunk_table_, static_cast<uint32_t>(page.value_or(0)));
  put_u32(chunk_table_, static_cast<uint32_t>(page.value_or(0) >> 32));
  put_u32(chunk_table_, page ? 1 : 0);
  put_u32(chunk_table_, 0);
  ++chunk_count_;
  ++sources_.back().chunk_count;
}

void SearchSnapshotWriter::add_chunks_of(const SearchSnapshot& from, size_t i) {
  const auto source = from.source(i);
  from.map_source(i);
  const char* low = nullptr;
  const char* high = nullptr;
  auto reach = [&](std::string_view s) {
    if (s.empty()) return;
    if (!low || s.data() < low) low = s.data();
    if (!high || s.data() + s.size() > high) high = s.data() + s.size();
  };
  for (uint32_t k = 0; k < source.chunk_count; ++k) {
    auto chunk = from.chunk(uint64_t{source.first_chunk} + k);
    // A record that does not fit is skipped, as a search skips it.
    if (!chunk) continue;
    add_chunk(chunk->id, chunk->lowered, chunk->changes, chunk->section, chunk->page);
    for (auto s : {chunk->id, chunk->lowered, chunk->changes, chunk->section.value_or(std::string_view())}) reach(s);
  }
  // Read once: a merge of a large index would otherwise hold all of it.
  // Given back in large steps, each costing every thread a TLB flush.
  if (!low || from.mapped_bytes() <= kReleaseAboveBytes) return;
  if (&from != released_from_) {
    release_read();
    released_from_ = &from;
  }
  if (!read_low_ || low < read_low_) read_low_ = low;
  if (!read_high_ || high > read_high_) read_high_ = high;
  if (read_high_ - read_low_ >= static_cast<std::ptrdiff_t>(kReleaseStep)) release_read();
}

void SearchSnapshotWriter::release_read() {
  if (released_from_ && read_low_) released_from_->release(std::string_view(read_low_, read_high_ - read_low_));
  read_low_ = read_high_ = nullptr;
}

support::Result<SearchSnapshotWriter::Finished> SearchSnapshotWriter::finish() {
  return finish(Filter{.built = nullptr, .make = true}, /*sync=*/true);
}

support::Result<SearchSnapshotWriter::Finished> SearchSnapshotWriter::finish(Filter wanted, bool sync) {
  release_read();
  released_from_ = nullptr;
  if (too_big_) return support::fail("the texts reach 4 GiB");
  // The sources' strings after the chunks' ones.
  std::string source_strings, source_table;
  auto add_string = [&](std::string_view s) {
    put_word(source_table, chunk_strings_ + source_strings.size());
    put_word(source_table, s.size());
    source_strings.append(s);
  };
  for (const auto& source : sources_) {
    add_string(source.id);
    add_string(source.name);
    add_string(source.library);
    put_word(source_table, source.first_chunk);
    put_word(source_table, source.chunk_count);
    add_string(source.index_path);
    put_word(source_table, source.index ? 1 : 0);
    FileIdentity index = source.index.value_or(FileIdentity{});
    for (uint64_t w : {static_cast<uint64_t>(index.device), static_cast<uint64_t>(index.inode),
                       static_cast<uint64_t>(index.size), static_cast<uint64_t>(index.modified_ns),
                       static_cast<uint64_t>(index.changed_ns)})
      put_word(source_table, w);
  }
  uint64_t header[kHeaderWords] = {};
  header[kFormatWord] = kFormat;
  header[kUid] = uid_;
  header[kSourceCount] = sources_.size();
  header[kChunkCount] = chunk_count_;
  header[kStringsOffset] = kHeaderBytes;
  header[kSourceStringsAt] = chunk_strings_;
  header[kSourceStringsSize] = source_strings.size();
  header[kStringsSize] = chunk_strings_ + source_strings.size();
  put(source_strings);
  put(std::string((8 - (kHeaderBytes + header[kStringsSize]) % 8) % 8, '\0'));
  header[kChunksOffset] = written_ + buffer_.size();
  put(chunk_table_);
  header[kSourcesOffset] = written_ + buffer_.size();
  put(source_table);
  if (!flush()) return support::fail(*error_);

  // The filter, over the lowered texts read back from the file; each page is
  // given back once read, so the texts never sit in memory whole.
  ChunkFilter filter;
  if (wanted.make && chunk_count_ > 0 && !wanted.built) {
    const size_t mapped_size = kHeaderBytes + header[kStringsSize];
    void* mapped = ::mmap(nullptr, mapped_size, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (mapped == MAP_FAILED) return support::fail(support::os_error_text(errno));
    auto guard = MappingGuard::guard(mapped, mapped_size);
    if (!guard) {
      ::munmap(mapped, mapped_size);
      return support::fail("no mapping guard free");
    }
    (void)::madvise(mapped, mapped_size, MADV_SEQUENTIAL);
    const auto* strings = static_cast<const char*>(mapped) + kHeaderBytes;
    std::vector<std::string_view> lowered;
    lowered.reserve(chunk_count_);
    const auto* table = reinterpret_cast<const uint8_t*>(chunk_table_.data());
    for (uint64_t k = 0; k < chunk_count_; ++k)
      lowered.emplace_back(strings + u32_at(table + k * kChunkWords * 4, 2), u32_at(table + k * kChunkWords * 4, 3));
    // Read in order, twice: mapped ahead in large runs, given back behind.
    const char* strings_end = strings + header[kStringsSize];
    const char* released = strings;
    const char* mapped_to = strings;
    filter = ChunkFilter(lowered, [&](size_t k) {
      if (k == 0) released = mapped_to = strings;
      const char* start = lowered[k].data();
      const char* end = start + lowered[k].size();
      if (start - released >= static_cast<std::ptrdiff_t>(kReleaseStep)) {
        release_pages(released, start);
        released = start;
      }
      if (end > mapped_to) {
        const char* to = std::min(strings_end, std::max(end, mapped_to + kReleaseStep));
        map_in(mapped_to, static_cast<size_t>(to - mapped_to));
        mapped_to = to;
      }
    });
    const bool damaged = guard->damaged();
    guard.reset();
    ::munmap(mapped, mapped_size);
    if (damaged) return support::fail("the file was cut short while written");
  }
  std::string().swap(chunk_table_);
  const auto& view = filter.view();
  header[kOffsetsOffset] = written_;
  header[kBucketMask] = kNone;
  header[kPostingsOffset] = written_;
  header[kPostingsSize] = 0;
  header[kPartCount] = 0;
  header[kPartTableOffset] = written_;
  auto put_words = [&](std::span<const uint32_t> words) {
    put(std::string_view(reinterpret_cast<const char*>(words.data()), words.size_bytes()));
  };
  if (wanted.built && wanted.built->chunk_count() == chunk_count_) {
    // Straight from the lists the chunks were put in as they came.
    const uint32_t zero = 0;
    put_words(std::span<const uint32_t>(&zero, 1));
    uint64_t offset = 0;
    wanted.built->for_each_list([&](std::span<const uint8_t> list) {
      offset += list.size();
      const auto word = static_cast<uint32_t>(offset);
      put_words(std::span<const uint32_t>(&word, 1));
    });
    if (offset >= std::numeric_limits<uint32_t>::max()) return support::fail("the filter reaches 4 GiB");
    const auto table = wanted.built->part_table();
    header[kBucketMask] = 0;
    header[kPartCount] = table.size() / 3;
    header[kPartTableOffset] = written_ + buffer_.size();
    put_words(table);
    header[kPostingsOffset] = written_ + buffer_.size();
    header[kPostingsSize] = offset;
    wanted.built->for_each_list(
        [&](std::span<const uint8_t> list) { put(std::string_view(reinterpret_cast<const char*>(list.data()), list.size())); });
  } else if (filter.usable()) {
    header[kBucketMask] = 0;
    put(std::string_view(reinterpret_cast<const char*>(view.offsets), (size_t{view.bucket_mask} + 2) * 4));
    const uint32_t table[3] = {0, view.bucket_mask, 0};
    header[kPartCount] = 1;
    header[kPartTableOffset] = written_ + buffer_.size();
    put_words(table);
    header[kPostingsOffset] = written_ + buffer_.size();
    header[kPostingsSize] = view.postings_size;
    put(std::string_view(reinterpret_cast<const char*>(view.postings), view.postings_size));
  }
  if (!flush()) return support::fail(*error_);
  // The last page's checksum, then the checksums, themselves unsummed.
  if (written_ % kSummedPage != 0) end_page_sum();
  summing_ = false;
  header[kPageSumsOffset] = written_;
  put(page_sums_);
  if (!flush()) return support::fail(*error_);
  header[kTotalSize] = written_;
  header[kChecksum] = header_sum(header, page_sums_);
  std::string().swap(page_sums_);
  std::string head(kMagic, sizeof kMagic);
  head.append(reinterpret_cast<const char*>(header), sizeof header);
  if (::pwrite(fd_.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      (sync && ::fsync(fd_.get()) != 0))
    return support::fail(support::os_error_text(errno));
  fd_.reset();
  handed_over_ = true;
  return Finished{.temp = temp_, .uid = uid_};
}

}  // namespace knowledge
