#include "knowledge/chunk_filter.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "knowledge/query_terms.h"

namespace knowledge {
namespace {

// Fewer buckets than keys: a shared bucket only adds candidates, and the
// table stays small beside the text.
constexpr uint32_t kMinBuckets = 1024;
constexpr uint32_t kMaxBuckets = 1u << 22;
constexpr size_t kTextBytesPerBucket = 32;

constexpr uint32_t kCountCap = 255;

constexpr uint64_t kSingleTag = uint64_t{1} << 42;

uint64_t single_key(uint32_t c) { return kSingleTag | c; }
uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 21) | b; }

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

size_t varint_size(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A full stop can sit inside a term ("example.com"); other separators never do.
bool splits_terms(UChar32 c) { return c < 0 || (c != '.' && is_query_separator(static_cast<char32_t>(c))); }

// Calls fn(key) for every character and neighbouring pair that a term can
// hold: characters that split terms and their pairs are left out.
// Ill-formed bytes split terms.
template <class Fn>
void for_each_key(std::string_view text, Fn&& fn) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int64_t previous = -1;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (splits_terms(c)) {
      previous = -1;
      continue;
    }
    fn(single_key(static_cast<uint32_t>(c)));
    if (previous >= 0) fn(pair_key(static_cast<uint32_t>(previous), static_cast<uint32_t>(c)));
    previous = c;
  }
}

}  // namespace

uint32_t ChunkFilter::bucket_of(uint64_t key) const { return static_cast<uint32_t>(mix(key)) & bucket_mask_; }

ChunkFilter::ChunkFilter(const std::vector<std::string_view>& lowered) {
  if (lowered.size() >= std::numeric_limits<uint32_t>::max()) return;
  size_t total = 0;
  for (auto t : lowered) total += t.size();
  uint32_t buckets = kMinBuckets;
  while (buckets < kMaxBuckets && buckets < total / kTextBytesPerBucket) buckets <<= 1;
  bucket_mask_ = buckets - 1;

  // The buckets of each chunk with their key counts.
  struct BucketCount {
    uint32_t bucket;
    uint8_t count;
  };
  std::vector<BucketCount> chunk_buckets;
  chunk_buckets.reserve(total / 2);
  std::vector<size_t> chunk_start{0};
  // Per bucket: the last chunk that touched it and its count there.
  std::vector<uint32_t> seen_in(buckets, std::numeric_limits<uint32_t>::max());
  std::vector<uint32_t> count_in(buckets, 0);
  std::vector<uint32_t> touched;
  for (uint32_t chunk = 0; chunk < lowered.size(); ++chunk) {
    touched.clear();
    for_each_key(lowered[chunk], [&](uint64_t key) {
      uint32_t b = bucket_of(key);
      if (seen_in[b] != chunk) {
        seen_in[b] = chunk;
        count_in[b] = 0;
        touched.push_back(b);
      }
      ++count_in[b];
    });
    for (uint32_t b : touched)
      chunk_buckets.push_back({b, static_cast<uint8_t>(std::min<uint32_t>(count_in[b], kCountCap))});
    chunk_start.push_back(chunk_buckets.size());
  }

  // Sizes, then the postings themselves, chunks ascending in each bucket.
  std::vector<uint32_t> last(buckets, std::numeric_limits<uint32_t>::max());
  std::vector<uint32_t> sizes(buckets, 0);
  auto delta = [&](uint32_t bucket, uint32_t chunk) {
    uint32_t prev = last[bucket];
    last[bucket] = chunk;
    return prev == std::numeric_limits<uint32_t>::max() ? chunk : chunk - prev - 1;
  };
  for (uint32_t chunk = 0; chunk < lowered.size(); ++chunk)
    for (size_t k = chunk_start[chunk]; k < chunk_start[chunk + 1]; ++k)
      sizes[chunk_buckets[k].bucket] +=
          static_cast<uint32_t>(varint_size(delta(chunk_buckets[k].bucket, chunk)) + 1);
  uint64_t bytes = 0;
  for (auto s : sizes) bytes += s;
  if (bytes >= std::numeric_limits<uint32_t>::max()) return;

  offsets_.resize(buckets + 1);
  for (uint32_t b = 0; b < buckets; ++b) offsets_[b + 1] = offsets_[b] + sizes[b];
  postings_.resize(bytes);
  std::vector<uint32_t> write(offsets_.begin(), offsets_.end() - 1);
  std::ranges::fill(last, std::numeric_limits<uint32_t>::max());
  for (uint32_t chunk = 0; chunk < lowered.size(); ++chunk) {
    for (size_t k = chunk_start[chunk]; k < chunk_start[chunk + 1]; ++k) {
      uint32_t b = chunk_buckets[k].bucket;
      uint32_t v = delta(b, chunk);
      while (v >= 0x80) {
        postings_[write[b]++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
      }
      postings_[write[b]++] = static_cast<uint8_t>(v);
      postings_[write[b]++] = chunk_buckets[k].count;
    }
  }
  usable_ = true;
}

void ChunkFilter::postings(uint32_t bucket, std::vector<Candidate>& out) const {
  out.clear();
  uint32_t at = offsets_[bucket], end = offsets_[bucket + 1];
  int64_t prev = -1;
  while (at < end) {
    uint32_t v = 0;
    int shift = 0;
    uint8_t byte;
    do {
      byte = postings_[at++];
      v |= static_cast<uint32_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    prev = prev + 1 + v;
    uint8_t count = postings_[at++];
    out.push_back({static_cast<uint32_t>(prev), count == kCountCap ? kUnbounded : count});
  }
}

std::optional<std::vector<ChunkFilter::Candidate>> ChunkFilter::candidates(std::string_view term) const {
  if (!usable_) return std::nullopt;
  std::vector<uint32_t> buckets;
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
    // A term of several characters is looked up by its pairs only.
    if (characters == 1 || (key & kSingleTag) == 0) buckets.push_back(bucket_of(key));
  });
  if (buckets.empty()) return std::nullopt;
  std::ranges::sort(buckets);
  auto dup = std::ranges::unique(buckets);
  buckets.erase(dup.begin(), dup.end());
  // Intersect, shortest list first; a chunk holds the term no more often
  // than any of its pairs.
  std::ranges::sort(buckets, {}, [&](uint32_t b) { return offsets_[b + 1] - offsets_[b]; });
  std::vector<Candidate> result, next, merged;
  postings(buckets[0], result);
  for (size_t k = 1; k < buckets.size() && !result.empty(); ++k) {
    postings(buckets[k], next);
    merged.clear();
    auto a = result.begin();
    auto b = next.begin();
    while (a != result.end() && b != next.end()) {
      if (a->chunk < b->chunk) {
        ++a;
      } else if (b->chunk < a->chunk) {
        ++b;
      } else {
        merged.push_back({a->chunk, std::min(a->most, b->most)});
        ++a;
        ++b;
      }
    }
    result.swap(merged);
  }
  return result;
}

size_t ChunkFilter::memory_bytes() const {
  return offsets_.capacity() * sizeof(uint32_t) + postings_.capacity();
}

}  // namespace knowledge
