#include "knowledge/chunk_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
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


// The tables a builder made, in its parts, as a file keeps them.
struct PartTables {
  Tables tables;
  std::vector<uint32_t> part_table;
  uint32_t chunks = 0;
  ChunkFilter filter() const {
    return ChunkFilter::over({.bucket_mask = 0,
                              .offsets = tables.offsets.data(),
                              .postings = tables.postings.data(),
                              .postings_size = tables.postings.size(),
                              .chunk_count = chunks,
                              .part_table = part_table.data(),
                              .parts = static_cast<uint32_t>(part_table.size() / 3)});
  }
};

PartTables built(const std::vector<std::string>& texts, uint32_t buckets, ChunkFilter::Growth growth) {
  ChunkFilter::Builder builder(buckets, growth);
  for (const auto& text : texts) builder.add(text);
  return {tables_of(builder), builder.part_table(), builder.chunk_count()};
}

size_t occurrences(const std::string& text, const std::string& term) {
  size_t count = 0;
  for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1)) ++count;
  return count;
}

// Made as an import of unknown size is, in parts of more and more buckets:
// every chunk holding a term is still among its candidates, ascending, with
// a bound no lower than its count; and a rare term names few chunks where
// one part of the first part's buckets names most of them.
TEST(ChunkFilterTables, GrowingPartsKeepEveryHolderAndNameFewChunks) {
  std::mt19937 rng(56);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "知识", "检索", "模型", "x", "ab", "ba"};
  // Known words among words of random letters: chunks of many keys each.
  auto random_word = [&] {
    std::string w;
    for (size_t n = 3 + rng() % 6; n > 0; --n) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  std::vector<std::string> texts(3000);
  for (auto& text : texts)
    for (int w = 0; w < 12; ++w) text += (rng() % 2 ? words[rng() % words.size()] : random_word()) + (rng() % 3 ? " " : "");
  texts[17] += " zebra";
  texts[2500] += " zebra zebra 猫头鹰";
  texts[2999] += " 猫头鹰";
  const std::vector<std::string> terms = {"zebra", "猫头鹰", "alpha", "知识检索", "ab", "x", "gammadelta", "头鹰"};

  struct Case {
    const char* name;
    ChunkFilter::Growth growth;
    size_t parts_at_least;
    // How many chunks "zebra" (in two) names: at most, or more than.
    std::optional<size_t> at_most, more_than;
  } cases[] = {
      {"one part", {}, 1, std::nullopt, 300},
      {"parts growing to a bound", {.text_per_bucket = 1, .most_buckets = 4096}, 20, 20, std::nullopt},
      {"a part per chunk or two, none growing", {.text_per_bucket = 1, .most_buckets = 64}, 1000, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = built(texts, 64, c.growth);
    auto filter = made.filter();
    ASSERT_TRUE(filter.usable());
    EXPECT_GE(made.part_table.size() / 3, c.parts_at_least);
    for (const auto& term : terms) {
      auto candidates = filter.candidates(term);
      ASSERT_TRUE(candidates) << term;
      EXPECT_TRUE(std::ranges::is_sorted(*candidates, std::less<>{}, &ChunkFilter::Candidate::chunk)) << term;
      for (uint32_t k = 0; k < texts.size(); ++k) {
        const size_t count = occurrences(texts[k], term);
        if (count == 0) continue;
        auto it = std::ranges::find(*candidates, k, &ChunkFilter::Candidate::chunk);
        ASSERT_NE(it, candidates->end()) << term << " chunk " << k;
        EXPECT_GE(it->most, count) << term << " chunk " << k;
      }
    }
    const size_t named = filter.candidates("zebra")->size();
    if (c.at_most) {
      EXPECT_LE(named, *c.at_most);
    }
    if (c.more_than) {
      EXPECT_GT(named, *c.more_than);
    }
  }
}

// A part table that does not hold makes no filter: candidates would come
// out of order, past the chunks, or from another part's buckets.
TEST(ChunkFilterTables, APartTableThatDoesNotHoldMakesNoFilter) {
  std::vector<std::string> texts(40, "alpha beta");
  auto made = built(texts, 16, {.text_per_bucket = 1, .most_buckets = 64});
  ASSERT_GE(made.part_table.size(), 9u);
  ASSERT_TRUE(made.filter().usable());
  struct Case {
    const char* name;
    std::function<void(std::vector<uint32_t>&)> change;
  } cases[] = {
      {"not from the first chunk", [](auto& t) { t[0] = 1; }},
      {"descending", [](auto& t) { std::swap(t[3], t[6]); }},
      {"past the chunks", [](auto& t) { t[t.size() - 3] = 41; }},
      {"buckets not a power of two", [](auto& t) { t[4] = 5; }},
      {"buckets not after the last part's", [](auto& t) { t[5] += 1; }},
  };
  for (const auto& c : cases) {
    auto changed = made;
    c.change(changed.part_table);
    EXPECT_FALSE(changed.filter().usable()) << c.name;
  }
}

}  // namespace
}  // namespace knowledge
