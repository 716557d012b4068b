#pragma once
// An exact candidate filter for the keyword search: for each character and
// each pair of neighbouring characters of the lower-cased chunk texts, the
// chunks that hold it and how often. A chunk that holds a term holds all of
// the term's pairs at least as often as the term, so it is always among the
// term's candidates with a count no lower than the term's; candidates are
// still scored on their text, so the filter never changes a result.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace knowledge {

class ChunkFilter {
 public:
  ChunkFilter() = default;
  // `lowered` holds the lower-cased text of each chunk, in chunk order.
  explicit ChunkFilter(const std::vector<std::string_view>& lowered);
  ChunkFilter(const ChunkFilter& other);
  ChunkFilter& operator=(const ChunkFilter& other);
  ChunkFilter(ChunkFilter&&) = default;
  ChunkFilter& operator=(ChunkFilter&&) = default;

  // The tables of a filter, to be kept elsewhere (a mapped file).
  struct View {
    uint32_t bucket_mask = 0;
    const uint32_t* offsets = nullptr;  // bucket_mask + 2 entries
    const uint8_t* postings = nullptr;
    size_t postings_size = 0;
    uint32_t chunk_count = 0;
    // The tables are a file's pages: long lists are mapped in one call
    // rather than a fault per page.
    bool mapped = false;
  };
  const View& view() const { return view_; }
  bool usable() const { return usable_; }
  // A filter over tables it does not own; they must outlive it. Postings
  // that do not decode within the view make a term look at every chunk.
  static ChunkFilter over(const View& view);

  struct Candidate {
    uint32_t chunk;
    // The term occurs in the chunk at most this often.
    uint32_t most;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  static constexpr uint32_t kUnbounded = UINT32_MAX;

  // The chunks, ascending, that may hold the lower-cased term; none when
  // every chunk must be looked at.
  std::optional<std::vector<Candidate>> candidates(std::string_view term) const;

  size_t memory_bytes() const;

 private:
  class Reader;
  uint32_t bucket_of(uint64_t key) const;

  uint32_t bucket_mask_ = 0;
  // Postings of bucket b: bytes [offsets_[b], offsets_[b + 1]) of postings_,
  // each chunk as the varint of its distance to the previous one minus one,
  // then one byte: the chunk's keys in the bucket, 255 for 255 or more.
  std::vector<uint32_t> offsets_;
  std::vector<uint8_t> postings_;
  uint32_t chunk_count_ = 0;
  View view_;  // over offsets_ and postings_, or over tables kept elsewhere
  bool usable_ = false;
};

}  // namespace knowledge
