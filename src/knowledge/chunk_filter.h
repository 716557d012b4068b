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
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  //
  // How much text will come is not known ahead, and a chunk falls in a
  // bucket by chance as often whatever the amount: with `growth`, once a
  // part's chunks hold `text_per_bucket` bytes per bucket, the next chunks go
  // to a new part with twice the buckets (up to `most_buckets`), so that a
  // term's buckets name few chunks however much text comes.
  struct Growth {
    size_t text_per_bucket = 0;  // 0: one part
    uint32_t most_buckets = 0;
  };
  class Builder {
   public:
    // `buckets`: a power of two, as is `growth.most_buckets`.
    explicit Builder(uint32_t buckets) : Builder(buckets, Growth{0, 0}) {}
    Builder(uint32_t buckets, Growth growth);
    // The next chunk's lower-cased text.
    void add(std::string_view lowered);
    uint32_t chunk_count() const { return chunks_; }
    // The parts as View::part_table has them.
    std::vector<uint32_t> part_table() const;
    // Each part's postings of each bucket, part by part, in bucket order:
    // the tables of a filter.
    template <class Fn>
    void for_each_list(Fn&& fn) const {
      for (const auto& part : done_)
        for (size_t b = 0; b < part.ends.size(); ++b) {
          const uint32_t from = b == 0 ? 0 : part.ends[b - 1];
          fn(std::span<const uint8_t>(part.data.data() + from, part.ends[b] - from));
        }
      for (const auto& list : lists_) fn(std::span<const uint8_t>(list.data, list.size));
    }

   private:
    // A bucket the chunk being added touched, and how often: a small table
    // per chunk, so that most keys find theirs in the nearest cache rather
    // than in a table as large as the buckets.
    struct Seen {
      uint32_t bucket;
      uint32_t count;
      uint32_t chunk;
    };
    // A part made: its lists one after another, and where each ends.
    struct Done {
      uint32_t start;
      std::vector<uint8_t> data;
      std::vector<uint32_t> ends;
    };
    // A bucket's list in the part being made: its bytes in a slab, and its
    // last chunk, side by side (one cache line per posting added).
    struct List {
      uint8_t* data;
      uint32_t size;
      uint32_t room;
      uint32_t last;
    };
    void end_part();
    // Moves the list to free room in the slabs, with room for a posting more.
    void grow(List& list);
    uint32_t mask_;
    Growth growth_;
    size_t bytes_in_part_ = 0;
    uint32_t chunks_ = 0;
    uint32_t part_start_ = 0;
    std::vector<Seen> seen_;
    int seen_shift_ = 32;
    std::vector<List> lists_;  // of the part being made
    // The lists' bytes, in slabs that never move; a list that outgrows its
    // room is moved to twice the room. No allocation per list, and the
    // slabs and their pages serve the next part again.
    struct Slab {
      std::unique_ptr<uint8_t[]> bytes;
      size_t size;
    };
    std::vector<Slab> slabs_;
    size_t slab_ = 0;       // the one rooms are taken from
    size_t slab_used_ = 0;  // of it
    std::vector<Done> done_;
    std::vector<uint32_t> touched_;
  };

  // Tells whether bytes of tables kept elsewhere still hold what was
  // written there; a list whose bytes do not is an error.
  class Check {
   public:
    virtual bool holds(const void* from, size_t length) const = 0;
    // The bytes as written, from where they are or read into `buffer`;
    // none when they no longer hold what was written.
    virtual std::optional<std::string_view> read_bytes(const void* from, size_t length, std::string& buffer) const {
      (void)buffer;
      if (!holds(from, length)) return std::nullopt;
      return std::string_view(static_cast<const char*>(from), length);
    }

   protected:
    ~Check() = default;
  };

  // The tables of a filter, to be kept elsewhere (a mapped file).
  struct View {
    // Of a filter of one part, without a part table.
    uint32_t bucket_mask = 0;
    // One entry per bucket of every part and one more: a bucket's postings
    // run from its entry to the next.
    const uint32_t* offsets = nullptr;
    const uint8_t* postings = nullptr;
    size_t postings_size = 0;
    uint32_t chunk_count = 0;
    // Per part, three words: its first chunk (ascending, from 0), its
    // bucket mask, and where its buckets start among the offsets.
    const uint32_t* part_table = nullptr;
    uint32_t parts = 1;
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
  // None (unusable) when the part table does not hold.
  static ChunkFilter over(const View& view);
  // The buckets of every part of a part table, when it holds: parts from
  // the first chunk on, in order, within the chunks, each bucket count a
  // power of two, each part's buckets right after the last one's.
  static std::optional<uint64_t> buckets_of(const uint32_t* part_table, uint32_t parts, uint32_t chunk_count);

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
    struct Part {
      uint32_t start, end, mask, base;
    };
    Reader(const View& view, const Part& part, uint32_t bucket);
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
    // The list's bytes from `start_` on: the view's, or read into `read_`
    // (from `read_at_` on) up to `checked_`.
    const uint8_t* list() const {
      return read_.empty() ? view_->postings + start_ : reinterpret_cast<const uint8_t*>(read_.data()) + read_at_;
    }
    const View* view_;
    uint32_t start_ = 0, at_ = 0, end_ = 0;
    bool from_file_ = false;
    std::string read_;
    size_t read_at_ = 0;
    // Postings before this were checked.
    uint32_t checked_ = 0;
    int64_t prev_ = -1;
    int64_t part_end_ = 0;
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

   private:
    friend class ChunkFilter;
    // The lists of the next part; false when none is left or on an error.
    bool begin_part();
    const ChunkFilter* filter_ = nullptr;
    std::vector<uint32_t> hashes_;  // of the term's keys
    uint32_t part_ = 0;
    // Of the part being read, shortest list first; a chunk holds the term no
    // more often than any of its keys.
    std::vector<Reader> readers_;
    std::vector<Candidate> heads_;  // per longer list, its last posting read
    bool ended_ = false;
    bool bad_ = false;
  };
  // None when every chunk must be looked at.
  std::optional<Cursor> cursor(std::string_view term) const;

  size_t memory_bytes() const;

 private:
  Reader::Part part(uint32_t p) const;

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
