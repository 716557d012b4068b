#include "knowledge/chunk_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace knowledge {
namespace {

// The tables of a filter: its offsets and its postings.
struct Tables {
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> postings;
  friend bool operator==(const Tables&, const Tables&) = default;
};

Tables tables_of(const ChunkFilter& filter) {
  const auto& view = filter.view();
  Tables t;
  t.offsets.assign(view.offsets, view.offsets + view.bucket_mask + 2);
  t.postings.assign(view.postings, view.postings + view.postings_size);
  return t;
}

Tables tables_of(const ChunkFilter::Builder& builder) {
  Tables t{{0}, {}};
  builder.for_each_list([&](std::span<const uint8_t> list) {
    t.postings.insert(t.postings.end(), list.begin(), list.end());
    t.offsets.push_back(static_cast<uint32_t>(t.postings.size()));
  });
  return t;
}

// Made from the texts at once (a merge) or a chunk at a time (an import),
// a filter holds the same lists; and every chunk holding a term is among its
// candidates, with a bound no lower than its count.
TEST(ChunkFilterTables, MadeAtOnceOrAsChunksComeTheyAreTheSame) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"none", {}},
      {"empty chunks", {"", "", ""}},
      {"one", {"alpha beta"}},
      {"mixed scripts", {"hello world 你好世界", "世界 world, example.com", "日本語のテキスト", "한국어 텍스트"}},
      // Counts over the inline bits, and over the cap.
      {"counts", {std::string(20, 'a'), std::string(300, 'b'), "ab ab ab ab ab ab ab ab", "zzz"}},
      // Long gaps between a bucket's chunks: varints of several bytes.
      {"gaps", [] {
         std::vector<std::string> v(40000, "x");
         v[0] = v[39999] = "rare word";
         v[20000] = "rare";
         return v;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> lowered(c.texts.begin(), c.texts.end());
    ChunkFilter at_once(lowered);
    ASSERT_TRUE(at_once.usable()) << c.name;
    ChunkFilter::Builder builder(at_once.view().bucket_mask + 1);
    for (auto text : lowered) builder.add(text);
    EXPECT_EQ(tables_of(at_once), tables_of(builder)) << c.name;
    EXPECT_EQ(at_once.view().chunk_count, c.texts.size()) << c.name;

    for (const char* term : {"alpha", "world", "世界", "rare", "a", "aaaa", "ab", "example.com"}) {
      auto candidates = at_once.candidates(term);
      ASSERT_TRUE(candidates) << c.name << " " << term;
      for (uint32_t k = 0; k < c.texts.size(); ++k) {
        size_t count = 0;
        for (size_t at = c.texts[k].find(term); at != std::string::npos; at = c.texts[k].find(term, at + 1)) ++count;
        if (count == 0) continue;
        auto it = std::ranges::find(*candidates, k, &ChunkFilter::Candidate::chunk);
        ASSERT_NE(it, candidates->end()) << c.name << " " << term << " chunk " << k;
        EXPECT_GE(it->most, std::min<size_t>(count, 255)) << c.name << " " << term << " chunk " << k;
      }
    }
  }
}

}  // namespace
}  // namespace knowledge
