#include "knowledge/chunk_filter.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "knowledge/mapped_pages.h"
#include "knowledge/query_terms.h"

namespace knowledge {
namespace {

// Fewer buckets than keys: a shared bucket only adds candidates, and the
// table stays small beside the text.
constexpr uint32_t kMinBuckets = 1024;
constexpr uint32_t kMaxBuckets = 1u << 22;
constexpr size_t kTextBytesPerBucket = 64;

constexpr uint32_t kCountCap = 255;
// A posting's count sits in the low bits of its varint up to this value;
// from there on a byte follows with the count (kCountCap for that or more).
constexpr uint32_t kInlineCounts = 7;
constexpr int kInlineCountBits = 3;

constexpr uint32_t kPrefaultBytes = 32 * 1024;

constexpr size_t kCursorLists = 3;

constexpr size_t kFirstListBytes = 32;
// A builder's lists are kept in slabs of this size (or one list's room).
constexpr size_t kSlabBytes = size_t{1} << 20;

// A posting's bytes at most: a varint of five bytes and a count.
constexpr uint32_t kLongestPosting = 6;
// Postings of a checked view are checked in steps of a page.
constexpr uint64_t kCheckedStep = 4096;

constexpr uint64_t kSingleTag = uint64_t{1} << 42;
constexpr uint64_t kTripleTag = uint64_t{1} << 63;

uint64_t single_key(uint32_t c) { return kSingleTag | c; }
uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 21) | b; }
uint64_t triple_key(uint32_t a, uint32_t b, uint32_t c) {
  return kTripleTag | (uint64_t{a} << 43) | (uint64_t{b} << 21) | c;
}

// Letters of alphabets: a pair of them is in most chunks of their language,
// so runs of three are keys too. Ideographs, kana and hangul (from U+2E80
// on) are rare enough in pairs.
constexpr uint32_t kAlphabetEnd = 0x2E80;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A full stop can sit inside a term ("example.com"); other separators never do.
bool splits_terms_slowly(UChar32 c) { return c < 0 || (c != '.' && is_query_separator(static_cast<char32_t>(c))); }

// Most characters are ASCII: answered from a table made by the rule above.
struct AsciiSplits {
  bool splits[128];
  AsciiSplits() {
    for (UChar32 c = 0; c < 128; ++c) splits[c] = splits_terms_slowly(c);
  }
};
const AsciiSplits kAsciiSplits;

inline bool splits_terms(UChar32 c) {
  return c >= 0 && c < 128 ? kAsciiSplits.splits[c] : splits_terms_slowly(c);
}

// Calls fn(key) for every character, neighbouring pair and run of three
// alphabet letters that a term can hold: characters that split terms are
// left out, and so is every key across them. Ill-formed bytes split terms.
// A key depends on its own characters only, so every key of a term is a key
// of each chunk holding it, at least as often.
template <class Fn>
void for_each_key(std::string_view text, Fn&& fn) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int64_t previous = -1, before = -1;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (splits_terms(c)) {
      previous = before = -1;
      continue;
    }
    const auto ch = static_cast<uint32_t>(c);
    fn(single_key(ch));
    if (previous >= 0) {
      const auto prev = static_cast<uint32_t>(previous);
      fn(pair_key(prev, ch));
      if (before >= 0 && static_cast<uint32_t>(before) < kAlphabetEnd && prev < kAlphabetEnd && ch < kAlphabetEnd)
        fn(triple_key(static_cast<uint32_t>(before), prev, ch));
    }
    before = previous;
    previous = c;
  }
}

uint64_t posting_value(uint32_t delta, uint32_t count) {
  return (uint64_t{delta} << kInlineCountBits) | std::min(count, kInlineCounts);
}

constexpr uint32_t kNoChunk = std::numeric_limits<uint32_t>::max();

uint32_t hash_of(uint64_t key) { return static_cast<uint32_t>(mix(key)); }

constexpr size_t kPartWords = 3;

}  // namespace


ChunkFilter::ChunkFilter(const std::vector<std::string_view>& lowered,
                         const std::function<void(size_t)>& before_chunk) {
  if (lowered.size() >= std::numeric_limits<uint32_t>::max()) return;
  size_t total = 0;
  for (auto t : lowered) total += t.size();
  uint32_t buckets = kMinBuckets;
  // Rounded down: the table stays within a sixteenth of the text.
  while (buckets < kMaxBuckets && buckets * 2 <= total / kTextBytesPerBucket) buckets <<= 1;
  bucket_mask_ = buckets - 1;

  // Two passes over the keys, sizes then postings, so that memory stays
  // with the buckets whatever the amount of text. Per bucket: the last chunk
  // that touched it and its count there.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> seen_in(buckets, kNone), count_in(buckets, 0), last(buckets, kNone);
  std::vector<uint32_t> touched;
  auto visit = [&](auto&& emit) {
    std::ranges::fill(seen_in, kNone);
    std::ranges::fill(last, kNone);
    for (uint32_t chunk = 0; chunk < lowered.size(); ++chunk) {
      if (before_chunk) before_chunk(chunk);
      touched.clear();
      for_each_key(lowered[chunk], [&](uint64_t key) {
        uint32_t b = hash_of(key) & bucket_mask_;
        if (seen_in[b] != chunk) {
          seen_in[b] = chunk;
          count_in[b] = 0;
          touched.push_back(b);
        }
        ++count_in[b];
      });
      for (uint32_t b : touched) {
        uint32_t prev = last[b];
        last[b] = chunk;
        emit(b, prev == kNone ? chunk : chunk - prev - 1, static_cast<uint8_t>(std::min(count_in[b], kCountCap)));
      }
    }
  };

  // Pass one counts bucket b's bytes at offsets_[b + 2]; then offsets_[b + 1]
  // is set to where b starts, and pass two, writing b there and moving it
  // on, leaves where b ends: the offsets, with no table of sizes or write
  // positions beside them.
  offsets_.assign(size_t{buckets} + 2, 0);
  visit([&](uint32_t b, uint32_t delta, uint8_t count) {
    offsets_[b + 2] += static_cast<uint32_t>(varint_size(posting_value(delta, count)) + (count >= kInlineCounts ? 1 : 0));
  });
  uint64_t bytes = 0;
  for (uint32_t b = 0; b < buckets && bytes < std::numeric_limits<uint32_t>::max(); ++b) {
    const uint64_t size = offsets_[b + 2];
    offsets_[b + 1] = static_cast<uint32_t>(bytes);
    bytes += size;
  }
  if (bytes >= std::numeric_limits<uint32_t>::max()) {
    std::vector<uint32_t>().swap(offsets_);
    return;
  }
  postings_.resize(bytes);
  visit([&](uint32_t b, uint32_t delta, uint8_t count) {
    uint32_t& at = offsets_[b + 1];
    uint64_t v = posting_value(delta, count);
    while (v >= 0x80) {
      postings_[at++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    postings_[at++] = static_cast<uint8_t>(v);
    if (count >= kInlineCounts) postings_[at++] = count;
  });
  offsets_.pop_back();
  chunk_count_ = static_cast<uint32_t>(lowered.size());
  view_ = View{bucket_mask_, offsets_.data(), postings_.data(), postings_.size(), chunk_count_};
  usable_ = true;
}

ChunkFilter::Builder::Builder(uint32_t buckets, Growth growth)
    : mask_(buckets - 1), growth_(growth), lists_(buckets, List{nullptr, 0, 0, kNoChunk}) {}

void ChunkFilter::Builder::grow(List& list) {
  const uint32_t room = std::max<uint32_t>(kFirstListBytes, list.room * 2);
  while (slab_ < slabs_.size() && slab_used_ + room > slabs_[slab_].size) {
    ++slab_;
    slab_used_ = 0;
  }
  if (slab_ == slabs_.size()) {
    const size_t size = std::max<size_t>(kSlabBytes, room);
    slabs_.push_back(Slab{std::make_unique_for_overwrite<uint8_t[]>(size), size});
  }
  uint8_t* to = slabs_[slab_].bytes.get() + slab_used_;
  if (list.size > 0) std::memcpy(to, list.data, list.size);
  list.data = to;
  list.room = room;
  slab_used_ += room;
}

void ChunkFilter::Builder::end_part() {
  size_t total = 0;
  for (const auto& list : lists_) total += list.size;
  Done part{.start = part_start_, .data = {}, .ends = {}};
  part.data.resize(total);
  part.ends.reserve(lists_.size());
  size_t at = 0;
  for (const auto& list : lists_) {
    if (list.size > 0) std::memcpy(part.data.data() + at, list.data, list.size);
    at += list.size;
    part.ends.push_back(static_cast<uint32_t>(at));
  }
  done_.push_back(std::move(part));
  part_start_ = chunks_;
  bytes_in_part_ = 0;
  const uint32_t buckets = std::min<uint32_t>((mask_ + 1) * 2, std::max(growth_.most_buckets, mask_ + 1));
  mask_ = buckets - 1;
  lists_.assign(buckets, List{nullptr, 0, 0, kNoChunk});
  slab_ = slab_used_ = 0;
}

std::vector<uint32_t> ChunkFilter::Builder::part_table() const {
  std::vector<uint32_t> table;
  uint32_t base = 0;
  for (const auto& part : done_) {
    table.insert(table.end(), {part.start, static_cast<uint32_t>(part.ends.size() - 1), base});
    base += static_cast<uint32_t>(part.ends.size());
  }
  table.insert(table.end(), {part_start_, mask_, base});
  return table;
}

void ChunkFilter::Builder::add(std::string_view lowered) {
  if (chunks_ == kNoChunk) return;
  if (growth_.text_per_bucket > 0 && chunks_ > part_start_ &&
      bytes_in_part_ / growth_.text_per_bucket >= size_t{mask_} + 1)
    end_part();
  bytes_in_part_ += lowered.size();
  const uint32_t chunk = chunks_++;
  // Room for twice the buckets the chunk can touch (three keys a byte at most).
  const size_t most = std::min<size_t>(3 * lowered.size() + 1, size_t{mask_} + 1);
  if (seen_.size() < 2 * most) {
    size_t size = 64;
    int shift = 32 - 6;
    while (size < 2 * most) size <<= 1, --shift;
    seen_.assign(size, Seen{0, 0, kNoChunk});
    seen_shift_ = shift;
  }
  const uint32_t seen_mask = static_cast<uint32_t>(seen_.size() - 1);
  touched_.clear();
  for_each_key(lowered, [&](uint64_t key) {
    const uint32_t b = hash_of(key) & mask_;
    uint32_t at = (b * 0x9E3779B1u) >> seen_shift_;
    for (;;) {
      Seen& seen = seen_[at];
      if (seen.chunk != chunk) {
        seen = Seen{b, 1, chunk};
        touched_.push_back(at);
        return;
      }
      if (seen.bucket == b) {
        ++seen.count;
        return;
      }
      at = (at + 1) & seen_mask;
    }
  });
  for (uint32_t at : touched_) {
    List& list = lists_[seen_[at].bucket];
    const uint32_t delta = list.last == kNoChunk ? chunk - part_start_ : chunk - list.last - 1;
    list.last = chunk;
    const auto count = static_cast<uint8_t>(std::min(seen_[at].count, kCountCap));
    if (list.room - list.size < kLongestPosting) grow(list);
    uint8_t* out = list.data + list.size;
    uint8_t* const from = out;
    uint64_t v = posting_value(delta, count);
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    if (count >= kInlineCounts) *out++ = count;
    list.size += static_cast<uint32_t>(out - from);
  }
}

ChunkFilter::ChunkFilter(const ChunkFilter& other)
    : bucket_mask_(other.bucket_mask_),
      offsets_(other.offsets_),
      postings_(other.postings_),
      chunk_count_(other.chunk_count_),
      view_(other.view_),
      usable_(other.usable_) {
  if (!offsets_.empty()) {
    view_.offsets = offsets_.data();
    view_.postings = postings_.data();
  }
}

ChunkFilter& ChunkFilter::operator=(const ChunkFilter& other) {
  if (this != &other) *this = ChunkFilter(other);
  return *this;
}

std::optional<uint64_t> ChunkFilter::buckets_of(const uint32_t* table, uint32_t parts, uint32_t chunk_count) {
  if (parts == 0) return std::nullopt;
  uint64_t buckets = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    const uint32_t* part = table + size_t{p} * kPartWords;
    const uint32_t start = part[0], mask = part[1], base = part[2];
    if ((p == 0 ? start != 0 : start < table[(p - 1) * kPartWords]) || start > chunk_count) return std::nullopt;
    if (mask == std::numeric_limits<uint32_t>::max() || ((mask + 1) & mask) != 0 || base != buckets)
      return std::nullopt;
    buckets += uint64_t{mask} + 1;
    if (buckets >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return buckets;
}

ChunkFilter ChunkFilter::over(const View& view) {
  ChunkFilter filter;
  if (view.part_table) {
    if (view.check && !view.check->holds(view.part_table, size_t{view.parts} * kPartWords * sizeof(uint32_t)))
      return filter;
    if (!buckets_of(view.part_table, view.parts, view.chunk_count)) return filter;
  } else if (view.parts != 1 || view.bucket_mask == std::numeric_limits<uint32_t>::max() ||
             ((view.bucket_mask + 1) & view.bucket_mask) != 0) {
    return filter;
  }
  filter.bucket_mask_ = view.bucket_mask;
  filter.chunk_count_ = view.chunk_count;
  filter.view_ = view;
  filter.usable_ = true;
  return filter;
}

ChunkFilter::Reader::Part ChunkFilter::part(uint32_t p) const {
  if (!view_.part_table) return {0, view_.chunk_count, view_.bucket_mask, 0};
  const uint32_t* row = view_.part_table + size_t{p} * kPartWords;
  const uint32_t end = p + 1 < view_.parts ? row[kPartWords] : view_.chunk_count;
  return {row[0], end, row[1], row[2]};
}

ChunkFilter::Reader::Reader(const View& view, const Part& part, uint32_t bucket) : view_(&view) {
  const size_t at = size_t{part.base} + bucket;
  at_ = view.offsets[at];
  end_ = view.offsets[at + 1];
  prev_ = int64_t{part.start} - 1;
  part_end_ = part.end;
  bad_ = at_ > end_ || end_ > view.postings_size ||
         (view.check && !view.check->holds(view.offsets + at, 2 * sizeof(uint32_t)));
  start_ = checked_ = at_;
  // A long list is mapped in one call (begin_part), a short one read where
  // its pages are (read_bytes).
  from_file_ = !bad_ && view.check && end_ - at_ < kPrefaultBytes;
}

bool ChunkFilter::Reader::next(Candidate& out) {
  if (bad_ || at_ >= end_) return false;
  const View& view = *view_;
  if (view.check && checked_ < std::min(end_, at_ + kLongestPosting)) {
    // Checked a page at a time, as the list is read: a search that stops
    // early checks no more than it read.
    if (from_file_) {
      // From this posting on (the bytes before it are not read again) to
      // the end of its page, or of the next when it ends within a posting.
      const auto address = reinterpret_cast<uintptr_t>(view.postings) + at_;
      uint64_t step = kCheckedStep - address % kCheckedStep;
      if (step < kLongestPosting) step += kCheckedStep;
      const auto to = static_cast<uint32_t>(std::min<uint64_t>(end_, at_ + step));
      auto bytes = view.check->read_bytes(view.postings + at_, to - at_, read_);
      if (!bytes) return fail();
      if (bytes->data() == reinterpret_cast<const char*>(view.postings + at_)) read_.clear();
      else read_at_ = static_cast<size_t>(bytes->data() - read_.data());
      start_ = at_;
      checked_ = to;
    } else {
      const auto address = reinterpret_cast<uintptr_t>(view.postings) + checked_;
      const uint64_t step = std::max<uint64_t>(kLongestPosting, kCheckedStep - address % kCheckedStep);
      const auto to = static_cast<uint32_t>(std::min<uint64_t>(end_, checked_ + step));
      if (!view.check->holds(view.postings + checked_, to - checked_)) return fail();
      checked_ = to;
    }
  }
  uint64_t v = 0;
  if (end_ - at_ >= 6) {
    // Room for the longest varint and its count: no bound to check per byte.
    const uint8_t* p = list() + (at_ - start_);
    size_t n = 0;
    uint8_t byte;
    do {
      if (n == 5) return fail();
      byte = p[n];
      v |= static_cast<uint64_t>(byte & 0x7F) << (7 * n);
      ++n;
    } while (byte & 0x80);
    at_ += static_cast<uint32_t>(n);
  } else {
    int shift = 0;
    uint8_t byte;
    do {
      if (at_ >= end_ || shift > 28) return fail();
      byte = list()[at_++ - start_];
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
  }
  prev_ = prev_ + 1 + static_cast<int64_t>(v >> kInlineCountBits);
  if (prev_ >= part_end_) return fail();
  uint32_t count = static_cast<uint32_t>(v & kInlineCounts);
  if (count == kInlineCounts) {
    if (at_ >= end_) return fail();
    count = list()[at_++ - start_];
  }
  if (count == 0) return fail();
  out = {static_cast<uint32_t>(prev_), count == kCountCap ? kUnbounded : count};
  return true;
}

bool ChunkFilter::Cursor::next(Candidate& out) {
  while (!ended_) {
    Candidate first;
    bool part_over = !readers_[0].next(first);
    if (part_over && readers_[0].bad()) break;
    uint32_t most = first.most;
    bool everywhere = true;
    // Each longer list is read only as far as the shortest one reaches.
    for (size_t k = 1; k < readers_.size() && everywhere && !part_over; ++k) {
      Candidate& head = heads_[k - 1];
      while (head.chunk < first.chunk || head.chunk == kUnbounded) {
        if (!readers_[k].next(head)) {
          if (readers_[k].bad()) {
            ended_ = bad_ = true;
            return false;
          }
          part_over = true;
          break;
        }
      }
      if (head.chunk != first.chunk) everywhere = false;
      else most = std::min(most, head.most);
    }
    if (part_over) {
      if (!begin_part()) break;
      continue;
    }
    if (everywhere) {
      out = {first.chunk, most};
      return true;
    }
  }
  ended_ = true;
  bad_ = bad_ || (!readers_.empty() && readers_[0].bad());
  return false;
}

bool ChunkFilter::Cursor::begin_part() {
  const View& view = filter_->view_;
  readers_.clear();
  if (part_ >= view.parts) return false;
  const auto part = filter_->part(part_);
  const uint32_t* offsets = view.offsets + part.base;
  // The keys rarest in the largest part are about as rare in every part:
  // their buckets, the first few distinct ones, are read, and only their
  // offsets (a page each) looked at.
  std::vector<uint32_t> lists;
  for (uint32_t h : hashes_) {
    const uint32_t b = h & part.mask;
    if (std::ranges::find(lists, b) != lists.end()) continue;
    // Offsets that no longer hold what was written would order the lists wrongly.
    if (view.check && !view.check->holds(offsets + b, 2 * sizeof(uint32_t))) {
      bad_ = true;
      return false;
    }
    lists.push_back(b);
    if (lists.size() == kCursorLists) break;
  }
  std::ranges::sort(lists, {}, [&](uint32_t b) { return offsets[b + 1] - offsets[b]; });
  if (view.mapped) {
    auto long_list = [&](uint32_t b) {
      return offsets[b] < offsets[b + 1] && offsets[b + 1] <= view.postings_size &&
             offsets[b + 1] - offsets[b] >= kPrefaultBytes;
    };
    // All lists asked for at once, then waited for.
    for (uint32_t b : lists)
      if (long_list(b)) read_ahead(view.postings + offsets[b], offsets[b + 1] - offsets[b]);
    for (uint32_t b : lists)
      if (long_list(b)) map_in(view.postings + offsets[b], offsets[b + 1] - offsets[b]);
  }
  for (uint32_t b : lists) readers_.emplace_back(view, part, b);
  // No posting read yet: kUnbounded is no chunk number.
  heads_.assign(lists.size() - 1, Candidate{kUnbounded, 0});
  ++part_;
  return true;
}

std::optional<ChunkFilter::Cursor> ChunkFilter::cursor(std::string_view term) const {
  if (!usable_) return std::nullopt;
  std::vector<uint32_t> hashes;
  size_t characters = 0;
  const auto length = static_cast<int32_t>(term.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(term.data(), i, length, c);
    if (splits_terms(c)) return std::nullopt;
    ++characters;
  }
  if (characters == 0) return std::nullopt;
  for_each_key(term, [&](uint64_t key) {
    // A term of several characters is looked up by its pairs and runs of three only.
    if (characters == 1 || (key & kSingleTag) == 0) hashes.push_back(hash_of(key));
  });
  if (hashes.empty()) return std::nullopt;
  std::ranges::sort(hashes);
  hashes.erase(std::ranges::unique(hashes).begin(), hashes.end());
  // Keys by the length of their lists in the largest part, shortest first.
  // The rarest keys rule out nearly every chunk the others would; a longer
  // list costs its whole decoding for little. Fewer lists only add candidates.
  Reader::Part largest = part(0);
  for (uint32_t p = 1; p < view_.parts; ++p)
    if (auto next = part(p); next.mask >= largest.mask) largest = next;
  const uint32_t* offsets = view_.offsets + largest.base;
  for (uint32_t h : hashes)
    if (view_.check && !view_.check->holds(offsets + (h & largest.mask), 2 * sizeof(uint32_t))) return std::nullopt;
  std::ranges::stable_sort(hashes, {}, [&](uint32_t h) {
    const uint32_t b = h & largest.mask;
    return offsets[b + 1] - offsets[b];
  });
  Cursor cursor;
  cursor.filter_ = this;
  cursor.hashes_ = std::move(hashes);
  cursor.readers_.reserve(std::min(cursor.hashes_.size(), kCursorLists));
  if (!cursor.begin_part()) return std::nullopt;
  return cursor;
}

std::optional<std::vector<ChunkFilter::Candidate>> ChunkFilter::candidates(std::string_view term) const {
  auto cursor = this->cursor(term);
  if (!cursor) return std::nullopt;
  std::vector<Candidate> result;
  for (Candidate c; cursor->next(c);) result.push_back(c);
  if (cursor->bad()) return std::nullopt;
  return result;
}

size_t ChunkFilter::memory_bytes() const {
  return offsets_.capacity() * sizeof(uint32_t) + postings_.capacity();
}

}  // namespace knowledge
