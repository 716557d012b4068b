#pragma once
// An exact candidate filter for the keyword search: for each character,
// each pair of neighbouring characters and each run of three alphabet
// letters of the lower-cased chunk texts, the chunks that hold it and how
// often. A chunk that holds a term holds all of the term's pairs and runs at
// least as often as the term, so it is always among the term's candidates
// with a count no lower than the term's; candidates are still scored on
// their text, so the filter never changes a result.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace knowledge {

class ChunkFilter {
 public:
  ChunkFilter() = default;
  // `lowered` holds the lower-cased text of each chunk, in chunk order. The
  // texts are read in two passes, chunk by chunk; `before_chunk`, when
  // given, is told each chunk before it is read (the texts' pages can then
  // be mapped ahead and given back behind).
  explicit ChunkFilter(const std::vector<std::string_view>& lowered,
                       const std::function<void(size_t)>& before_chunk = {});
  ChunkFilter(const ChunkFilter& other);
  ChunkFilter& operator=(const ChunkFilter& other);
  ChunkFilter(ChunkFilter&&) = default;
  ChunkFilter& operator=(ChunkFilter&&) = default;

  // Made a chunk at a time, as the chunks come, over a count of buckets
  // chosen ahead: one pass over each text, each chunk's postings put in
  // their buckets at once. Memory is about the postings'.
  class Builder {
   public:
    // `buckets`: a power of two.
    explicit Builder(uint32_t buckets);
    // The next chunk's lower-cased text.
    void add(std::string_view lowered);
    uint32_t chunk_count() const { return chunks_; }
    uint32_t bucket_mask() const { return mask_; }
    // Each bucket's postings, in bucket order: the tables of a filter.
    template <class Fn>
    void for_each_list(Fn&& fn) const {
      for (const auto& list : lists_) fn(std::span<const uint8_t>(list));
    }

   private:
    struct Slot {
      uint32_t seen_in;
      uint32_t count;
      uint32_t last;
    };
    uint32_t mask_;
    uint32_t chunks_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::vector<uint8_t>> lists_;
    std::vector<uint32_t> touched_;
  };

  // Tells whether bytes of tables kept elsewhere still hold what was
  // written there; a list whose bytes do not is an error.
  class Check {
   public:
    virtual bool holds(const void* from, size_t length) const = 0;

   protected:
    ~Check() = default;
  };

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
    // Asked before bytes of the tables are used, when given.
    const Check* check = nullptr;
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

 private:
  // Reads one bucket's postings in order. A view may come from a file:
  // every bound is checked, and a list that does not decode is an error.
  class Reader {
   public:
    Reader(const View& view, uint32_t bucket);
    bool bad() const { return bad_; }
    // Each posting takes a byte at least.
    size_t most_entries() const { return bad_ ? 0 : end_ - at_; }
    // The next posting; false at the end or on an error.
    bool next(Candidate& out);

   private:
    bool fail() {
      bad_ = true;
      return false;
    }
    const View* view_;
    uint32_t at_ = 0, end_ = 0;
    // Postings before this were checked.
    uint32_t checked_ = 0;
    int64_t prev_ = -1;
    bool bad_ = false;
  };

 public:
  // The candidates of one term, decoded as they are asked for: a search
  // keeps only those it may score, not the whole list. The filter must
  // outlive it.
  class Cursor {
   public:
    // The next candidate, ascending; false at the end or on an error.
    bool next(Candidate& out);
    // A list did not decode: what was given is not the term's candidates.
    bool bad() const { return bad_; }
    size_t most_entries() const { return readers_.empty() ? 0 : readers_[0].most_entries(); }

   private:
    friend class ChunkFilter;
    // Shortest list first; a chunk holds the term no more often than any of its keys.
    std::vector<Reader> readers_;
    std::vector<Candidate> heads_;  // per longer list, its last posting read
    bool ended_ = false;
    bool bad_ = false;
  };
  // None when every chunk must be looked at.
  std::optional<Cursor> cursor(std::string_view term) const;

  size_t memory_bytes() const;

 private:
  uint32_t bucket_of(uint64_t key) const;

  uint32_t bucket_mask_ = 0;
  // Postings of bucket b: bytes [offsets_[b], offsets_[b + 1]) of postings_,
  // each chunk as one varint: its distance to the previous one minus one,
  // shifted up three bits over the chunk's keys in the bucket (1-6; 7 when a
  // byte with the count follows, 255 for 255 or more).
  std::vector<uint32_t> offsets_;
  std::vector<uint8_t> postings_;
  uint32_t chunk_count_ = 0;
  View view_;  // over offsets_ and postings_, or over tables kept elsewhere
  bool usable_ = false;
};

}  // namespace knowledge
