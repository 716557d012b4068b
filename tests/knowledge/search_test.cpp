/*
 * Exercises query handling end to end: tokenize_query turns a query into a sorted, de-duplicated
 * list of lower-cased terms, score_chunk_text weighs a chunk's text against those terms and the
 * whole lower-cased query, and search_knowledge validates its input, reads the saved catalog
 * through the fixture's store and returns ranked SearchHit values. The validators are checked on
 * their own because search reuses their error texts. The fixture tests build a catalog with
 * add_source, save it with save_catalog, and only then search, so each search reads what was
 * saved.
 */
#include "knowledge/search.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include "knowledge/query_terms.h"
#include "knowledge/text_input.h"
#include "knowledge_fixture.h"
#include "support/text_files.h"

namespace knowledge {
namespace {

using Terms = std::vector<std::string>;

using testing_support::repeat;

// Expected terms are in byte order with duplicates removed. Latin, Greek and Cyrillic words stay
// whole at any length, while a piece of seven or more characters holding Han, kana or Thai also
// adds each adjacent pair. A full stop cuts only before a space, the end or another full stop, so
// "3.5" stays one term.
TEST(QueryTerms, TokenizerTable) {
  struct Case {
    const char* name;
    std::string query;
    Terms terms;
  } cases[] = {
      {"trimmed and lower-cased", "  RAG  ", {"rag"}},
      {"seven characters add their pairs", "知识库检索增强",
       {"增强", "库检", "检索", "知识", "知识库检索增强", "索增", "识库"}},
      {"six characters stay alone", "知识库检索增", {"知识库检索增"}},
      {"two words add no pairs", "knowledge base", {"base", "knowledge"}},
      {"fullwidth comma separates", "知识库检索增强，问答", {"知识库检索增强", "问答"}},
      {"every separator", "a，b。c！d？e、f,g .h!i?j;k；l:m：n(o)p（q）r[s]t【u】v\u3000w\tx",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v",
        "w", "x"}},
      {"duplicates collapse", "Ab ab AB", {"ab"}},
      {"only separators", "？？", {}},
      {"full lower-case mapping", "ΟΔΟΣ İ", {"i\u0307", "οδος"}},
      {"a long Latin word stays whole", "Migration", {"migration"}},
      {"a hyphenated name stays whole", "Lattice-Guard", {"lattice-guard"}},
      {"an address is one piece", "helpdesk@example.com", {"helpdesk@example.com"}},
      {"a version number is one piece", "3.5", {"3.5"}},
      {"a file name is one piece", "Report_2024.final.PDF", {"report_2024.final.pdf"}},
      {"Greek and Cyrillic words stay whole", "Καλημέρα", {"καλημέρα"}},
      {"a Cyrillic word", "миграция", {"миграция"}},
      {"a full stop after a word still cuts", "end. start.", {"end", "start"}},
      {"a full stop before a space or at the end cuts", "v2. 3.", {"3", "v2"}},
      {"two full stops cut", "a..b", {"a", "b"}},
      {"the ideographic full stop cuts", "知识库。检索增强方法", {"检索增强方法", "知识库"}},
      {"kana add pairs", "コンピューター", {"コン", "コンピューター", "ター", "ピュ", "ュー", "ンピ", "ータ"}},
      {"a piece with Han and Latin adds pairs", "gpt模型部署指南",
       {"gp", "gpt模型部署指南", "pt", "t模", "型部", "指南", "模型", "署指", "部署"}},
      {"Thai adds pairs", "ภาษาไทยดี", {"ดี", "ทย", "ภา", "ภาษาไทยดี", "ยด", "ษา", "าษ", "าไ", "ไท"}},
  };
  // The case name is streamed so a failing row says which one it was.
  for (const auto& c : cases) EXPECT_EQ(tokenize_query(c.query), c.terms) << c.name;

  // 40 one-character pieces keep the 24 smallest in byte order.
  auto cjk = [](int i) {  // U+4E00 + i, three bytes
    // Hand-built three-byte UTF-8; 0x4E00 to 0x4E27 all lie in the three-byte range, so the fixed
    // 0xE0 lead is right for each i used.
    char32_t c = 0x4E00 + i;
    return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
  };
  std::string forty;
  Terms smallest;
  // Appended from the largest down, so keeping the first 24 by position would give the wrong set;
  // only choosing by byte order yields cjk(0) to cjk(23).
  for (int i = 39; i >= 0; --i) forty += cjk(i) + " ";
  for (int i = 0; i < 24; ++i) smallest.push_back(cjk(i));
  EXPECT_EQ(tokenize_query(forty), smallest);
}

TEST(QueryTerms, SeparatorsAreUnicodeWhiteSpaceAndTheListedCharacters) {
  const std::u32string listed = U"，。！？、,.!?;；:：()（）[]【】";
  // Walks all 0x110000 code points, surrogates included; ASSERT stops at the first mismatch and
  // prints it in hex.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    bool expected = u_isUWhiteSpace(static_cast<UChar32>(c)) || listed.find(c) != std::u32string::npos;
    ASSERT_EQ(is_query_separator(c), expected) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(QueryTerms, FinalSigmaAndPieces) {
  // Final sigma: a capital sigma ending a word lowers to ς, elsewhere to σ, as "ΣΑΣ ΣΑ" giving
  // "σας σα" shows.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("ΣΑΣ ΣΑ"), "σας σα");
  // Runs of separators yield no empty pieces.
  EXPECT_EQ(split_query_pieces(" a  ,b（ c ）"), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(QueryScore, PartExamples) {
  // Traced: "RAG and rag" lowers to two occurrences of "rag", each worth 2, plus 24 because the
  // whole query "rag" appears: 28.
  EXPECT_EQ(score_chunk_text(unicode_lower("RAG and rag"), tokenize_query("RAG"), "rag"), 2 * 2 + 24u);
  // The seven-character term appears once (5), each of its six pairs once (6 × 2), and the whole
  // query once (24).
  EXPECT_EQ(score_chunk_text("关于知识库检索增强的说明", tokenize_query("知识库检索增强"), "知识库检索增强"),
            5 + 6 * 2 + 24u);
  EXPECT_EQ(score_chunk_text("aaaa", Terms{"aa"}, "zz"), 4u) << "occurrences do not overlap";
  EXPECT_EQ(score_chunk_text("abcd abcd", Terms{"abcd"}, "zz"), 10u);
  // The query has no terms, yet the whole query "？？" appearing still earns the 24.
  EXPECT_EQ(score_chunk_text("问：？？", tokenize_query("？？"), "？？"), 24u);
  EXPECT_EQ(score_chunk_text("问题", tokenize_query("？？"), "？？"), 0u);
}

TEST(TextInput, Validators) {
  // Only ASCII letters, digits and hyphens pass; every rejected id gets the same error text.
  for (const char* id : {"a1-B2", "0", "--"}) EXPECT_TRUE(validate_knowledge_id(id)) << id;
  for (const char* id : {"", "a_b", "a b", "库1", " a", "a/b", "a.b"}) {
    auto r = validate_knowledge_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "知识库项目 ID 无效");
  }
  // Unicode white space, the ideographic space included, is trimmed at both ends, but inner spaces
  // stay.
  EXPECT_EQ(validate_text_input("\u3000 问 题 \n", 300, "问题").value(), "问 题");
  // The limit counts characters, not bytes: 300 three-byte characters are 900 bytes and still
  // pass.
  EXPECT_EQ(validate_text_input(repeat("问", 300), 300, "问题").value().size(), 900u);
  EXPECT_EQ(validate_text_input(repeat("问", 301), 300, "问题").error(), "问题不能超过 300 个字符");
  EXPECT_EQ(validate_text_input(" \t\u3000", 60, "知识库名称").error(), "知识库名称不能为空");
}

class SearchTest : public KnowledgeFolderTest {
 protected:
  // Reports a failed search through EXPECT and returns no hits, so a test goes on to its own
  // checks.
  std::vector<SearchHit> search(std::string_view query, size_t limit = 8,
                                const std::optional<std::string>& library = std::nullopt) {
    auto r = search_knowledge(store_, library, query, limit);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<SearchHit>{});
  }
  std::vector<std::string> chunk_ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.chunkId);
    return out;
  }
};

// Scores traced: b's first chunk has "RAG" twice (2 × 2 + 24 = 28); a's chunk and b's second chunk
// each hold it once (26). The tie keeps a before b's second chunk, the order in which they were
// found.
TEST_F(SearchTest, RanksByScoreAndKeepsFoundOrderForTies) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "--- 第 4 页 ---\n## 引言\nRAG 出现一次");
  add_source(catalog, "b", "lib", "RAG RAG\n--- 第 2 页 ---\nrag 也在这里");
  add_source(catalog, "c", "other", "没有关系的内容");
  ASSERT_TRUE(save_catalog(store_, catalog));

  auto hits = search("  RAG  ");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].chunkId, "b-v2-0001");
  EXPECT_EQ(hits[0].score, 28u);
  EXPECT_EQ(hits[0].text, "RAG RAG");
  EXPECT_EQ(chunk_ids(hits), (std::vector<std::string>{"b-v2-0001", "a-v2-0001", "b-v2-0002"}));
  // The page marker before a chunk sets its page, and the "## " heading inside it sets its
  // section.
  EXPECT_EQ(hits[1], (SearchHit{.sourceId = "a",
                                .sourceName = "a.txt",
                                .chunkId = "a-v2-0001",
                                .text = "## 引言\nRAG 出现一次",
                                .page = 4,
                                .section = "引言",
                                .score = 26}));
  EXPECT_EQ(hits[2].score, 26u);

  // A limit of 0 still returns one hit.
  EXPECT_EQ(search("RAG", 0).size(), 1u);
  EXPECT_EQ(search("RAG", 2).size(), 2u);
  EXPECT_EQ(chunk_ids(search("RAG", 2)), (std::vector<std::string>{"b-v2-0001", "a-v2-0001"}));
  EXPECT_TRUE(search("RAG", 8, "other").empty());
  // An unknown library id is no error; it just matches nothing.
  EXPECT_TRUE(search("RAG", 8, "no-such-library").empty());
  EXPECT_EQ(search("关系", 8, "other").size(), 1u);
  EXPECT_TRUE(search("不存在的词").empty());
}

// A long manual full of the fragments of a word must not outrank the one
// chunk that holds the word.
TEST_F(SearchTest, AWholeWordRanksFirstBesideALongManual) {
  // Sixty lines holding fragments such as "migrate", "guards" and "lattices" but never the whole
  // query words, cut into more than three chunks.
  std::string manual;
  for (int i = 0; i < 60; ++i)
    manual += "Run the command to migrate the configuration; the station guards the relation of lattices. "
              "See the example in the helpdesk command reference, section " + std::to_string(i) + ".\n";
  Catalog catalog;
  add_source(catalog, "manual", "lib", manual);
  add_source(catalog, "notes", "lib",
             "Lattice-Guard handles the migration. Write to helpdesk@example.com for help with version 3.5. "
             "知识库检索增强的说明");
  ASSERT_TRUE(save_catalog(store_, catalog));
  // Guards the premise: the manual must span several chunks for the ranking to be tested.
  ASSERT_GT(catalog.sources[0].chunkCount, 3u);

  struct Case {
    const char* query;
    uint64_t score;  // the word once, and the whole query
  } cases[] = {{"migration", 5 + 24}, {"Migration", 5 + 24}, {"Lattice-Guard", 5 + 24},
               {"helpdesk@example.com", 5 + 24}, {"3.5", 2 + 24}, {"知识库检索增强", 5 + 6 * 2 + 24}};
  for (const auto& c : cases) {
    auto hits = search(c.query);
    ASSERT_EQ(hits.size(), 1u) << c.query;
    EXPECT_EQ(hits[0].sourceId, "notes") << c.query;
    EXPECT_EQ(hits[0].score, c.score) << c.query;
  }
}

TEST_F(SearchTest, UsesTheCatalogNameAndManyHitsStopAtEight) {
  Catalog catalog;
  std::string text;
  // Twenty pages, each holding "keyword" once, so all hits tie and come back in page order.
  for (int i = 0; i < 20; ++i) text += "--- 第 " + std::to_string(i + 1) + " 页 ---\nkeyword " + std::to_string(i) + "\n";
  add_source(catalog, "a", "lib", text);
  // Renamed after add_source, so the expected hit name can only come from the catalog.
  catalog.sources[0].name = "renamed.txt";
  ASSERT_TRUE(save_catalog(store_, catalog));
  auto hits = search("keyword", 20);
  // Asked for 20, the search returns no more than 8.
  ASSERT_EQ(hits.size(), 8u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].page, i + 1);
    EXPECT_EQ(hits[i].sourceName, "renamed.txt");
  }
}

TEST_F(SearchTest, OnlyReadySourcesWithLoadableChunksAreSearched) {
  Catalog catalog;
  add_source(catalog, "ocr", "lib", "needle", true, "needs-ocr");
  add_source(catalog, "parser", "lib", "needle", true, "needs-parser");
  auto damaged = add_source(catalog, "damaged", "lib", "needle");
  // A truncated index JSON, which must make search skip this source rather than fail.
  put(*damaged.indexRelPath, "{\"version\": 2");
  add_source(catalog, "unsafe", "lib", "needle", false);
  // A content path leading out of the store; this source is skipped too.
  catalog.sources.back().contentRelPath = "../unsafe.txt";
  add_source(catalog, "legacy", "lib", "needle", false);  // cut from its text
  add_source(catalog, "good", "lib", "needle");
  ASSERT_TRUE(save_catalog(store_, catalog));

  auto hits = search("needle");
  // Only the sources with a loadable index or text are searched: the legacy one, cut from its
  // text, and the good one.
  EXPECT_EQ(chunk_ids(hits), (std::vector<std::string>{"legacy-v2-0001", "good-v2-0001"}));
}

TEST_F(SearchTest, BadInputAndStoreFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> library;
    std::string query;
    const char* error;
  } cases[] = {
      {"library id", "a/b", "q", "知识库项目 ID 无效"},
      {"empty query", std::nullopt, " \u3000 ", "问题不能为空"},
      {"long query", std::nullopt, repeat("问", 301), "问题不能超过 300 个字符"},
  };
  for (const auto& c : cases) {
    auto r = search_knowledge(store_, c.library, c.query, 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Exactly 300 characters are accepted and simply find nothing.
  EXPECT_TRUE(search(repeat("问", 300)).empty());

  // A catalog of "{}" makes the search fail with the damaged-catalog prefix rather than return no
  // hits.
  put("catalog.json", "{}");
  auto damaged = search_knowledge(store_, std::nullopt, "q", 5);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("知识库目录损坏: ")) << damaged.error();
}

}  // namespace
}  // namespace knowledge
