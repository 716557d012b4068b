/*
 * Pins the on-disk form of the catalog and how it is read back. catalog_file_text must produce
 * exact bytes: version 3, two-space indentation, members in a fixed order and no final line break.
 * parse_catalog must turn them back into an equal Catalog. Reading fills absent defaulted members
 * and drops unknown keys. It rejects duplicates, missing required members, nulls in non-optional
 * members, negative, fractional or oversized numbers, and stray text around the document, with
 * rejection texts matched by substring. The legacy source index read by parse_legacy_index
 * requires every member.
 */
#include "knowledge/catalog_format.h"

#include <string>

#include <gtest/gtest.h>

namespace knowledge {
namespace {

// One record of each kind, filled with edge values. These are the largest 64-bit size, quotes,
// tabs, backslashes and control bytes in text, empty strings and lists, and unset optional
// members.
Catalog sample_catalog() {
  Catalog c;
  c.libraries.push_back(KnowledgeLibrary{
      .id = "lib1", .name = "资料库", .description = "", .storage = "local", .vyraSpaceId = std::nullopt, .createdAt = 10, .updatedAt = 20});
  c.sources.push_back(KnowledgeSource{.id = "src1",
                                      .libraryId = "lib1",
                                      .name = "报告 \"最终\".pdf",
                                      .extension = "pdf",
                                      .sizeBytes = 18446744073709551615ull,
                                      .charCount = 0,
                                      .status = "ready",
                                      .summary = "tab\there\nline\\\x01\x1f",
                                      .parseMethod = "PDF 文本",
                                      .pageCount = 3,
                                      .chunkCount = 2,
                                      .processedAt = std::nullopt,
                                      .createdAt = 30,
                                      .sourcePath = "/home/u/报告.pdf",
                                      .storageRelPath = "libraries/lib1/files/src1-a.pdf",
                                      .contentRelPath = "libraries/lib1/content/src1.txt",
                                      .indexRelPath = std::nullopt});
  c.cards.push_back(KnowledgeCard{.id = "card1",
                                  .libraryId = "lib1",
                                  .sourceId = std::nullopt,
                                  .title = "标题",
                                  .content = "正文\r\b\f",
                                  .summary = "",
                                  .keyPoints = {"一", "二"},
                                  .tags = {},
                                  .citations = {CardCitation{.sourceId = "src1",
                                                             .sourceName = "报告",
                                                             .chunkId = "src1-v2-0001",
                                                             .page = 2,
                                                             .section = std::nullopt,
                                                             .quote = "引文"}},
                                  .analysisNote = "",
                                  .generator = "local-structure-v2",
                                  .status = "draft",
                                  .createdAt = 40,
                                  .updatedAt = 50});
  return c;
}

// The exact bytes of "catalog.json" for the sample.
constexpr std::string_view kGolden = R"({
  "version": 3,
  "libraries": [
    {
      "id": "lib1",
      "name": "资料库",
      "description": "",
      "storage": "local",
      "vyraSpaceId": null,
      "createdAt": 10,
      "updatedAt": 20
    }
  ],
  "sources": [
    {
      "id": "src1",
      "libraryId": "lib1",
      "name": "报告 \"最终\".pdf",
      "extension": "pdf",
      "sizeBytes": 18446744073709551615,
      "charCount": 0,
      "status": "ready",
      "summary": "tab\there\nline\\\u0001\u001f",
      "parseMethod": "PDF 文本",
      "pageCount": 3,
      "chunkCount": 2,
      "processedAt": null,
      "createdAt": 30,
      "sourcePath": "/home/u/报告.pdf",
      "storageRelPath": "libraries/lib1/files/src1-a.pdf",
      "contentRelPath": "libraries/lib1/content/src1.txt",
      "indexRelPath": null
    }
  ],
  "cards": [
    {
      "id": "card1",
      "libraryId": "lib1",
      "sourceId": null,
      "title": "标题",
      "content": "正文\r\b\f",
      "summary": "",
      "keyPoints": [
        "一",
        "二"
      ],
      "tags": [],
      "citations": [
        {
          "sourceId": "src1",
          "sourceName": "报告",
          "chunkId": "src1-v2-0001",
          "page": 2,
          "section": null,
          "quote": "引文"
        }
      ],
      "analysisNote": "",
      "generator": "local-structure-v2",
      "status": "draft",
      "createdAt": 40,
      "updatedAt": 50
    }
  ]
})";

// Writing the sample must give kGolden byte for byte. Reading that text must give a catalog equal
// to a freshly built sample, so every member survives the round trip.
TEST(CatalogFormat, WritesTheGoldenFormAndReadsItBack) {
  auto text = catalog_file_text(sample_catalog());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kGolden);
  auto back = parse_catalog(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_catalog());
}

// Empty arrays are written as [] on one line, not opened over several lines, and the text ends at
// the closing brace.
TEST(CatalogFormat, EmptyCatalogHasThreeEmptyArraysAndNoFinalLineBreak) {
  EXPECT_EQ(catalog_file_text(Catalog{}).value(),
            "{\n  \"version\": 3,\n  \"libraries\": [],\n  \"sources\": [],\n  \"cards\": []\n}");
}

// Absent optional members read as empty and chunkCount as 0. generator reads as local-structure,
// and text and list members as empty. A citation without quote or page gets an empty quote and no
// page. Unknown keys, at the top or inside a record, are dropped and never written back, and
// whitespace around the document is accepted.
TEST(CatalogFormat, AbsentMembersTakeTheirDefaultsAndUnknownKeysAreDropped) {
  auto catalog = parse_catalog(R"( {"version": 3, "extra": {"x": [1]},
    "libraries": [{"id":"l","name":"n","description":"d","storage":"local","createdAt":1,"updatedAt":2,"color":"red"}],
    "sources": [{"id":"s","libraryId":"l","name":"a","extension":"txt","sizeBytes":1,"charCount":1,"status":"ready",
                 "summary":"","parseMethod":"p","createdAt":3,"sourcePath":"/a","storageRelPath":"files/a"}],
    "cards": [{"id":"c","libraryId":"l","title":"t","content":"x","status":"draft","createdAt":4,"updatedAt":5,
               "citations":[{"sourceId":"s","sourceName":"a","chunkId":"s-v2-0001"}]}]} )"
                               "\n\t ");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->libraries[0].vyraSpaceId, std::nullopt);
  const auto& s = catalog->sources[0];
  EXPECT_EQ(s.chunkCount, 0u);
  EXPECT_EQ(s.pageCount, std::nullopt);
  EXPECT_EQ(s.contentRelPath, std::nullopt);
  const auto& card = catalog->cards[0];
  EXPECT_EQ(card.generator, "local-structure");
  EXPECT_EQ(card.summary, "");
  EXPECT_TRUE(card.keyPoints.empty() && card.tags.empty());
  EXPECT_EQ(card.citations[0].quote, "");
  EXPECT_EQ(card.citations[0].page, std::nullopt);

  // Writing again spells out unset optional members as null rather than leaving them out.
  auto text = catalog_file_text(*catalog).value();
  EXPECT_NE(text.find("\"vyraSpaceId\": null"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

// Each case must fail with a message containing its error_part.
TEST(CatalogFormat, RejectTable) {
  const std::string lib = R"({"id":"l","name":"n","description":"d","storage":"local","createdAt":1,"updatedAt":2})";
  // Builds a catalog with one source lacking sizeBytes and createdAt, so each case supplies those
  // two along with the member it tests.
  auto with_sources = [](const std::string& source_members) {
    return R"({"version":3,"libraries":[],"cards":[],"sources":[{"id":"s","libraryId":"l","name":"a",)"
           R"("extension":"txt","charCount":1,"status":"ready","summary":"","parseMethod":"p","sourcePath":"/a",)"
           R"("storageRelPath":"files/a",)" +
           source_members + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;  // a piece of the reader's description
  } cases[] = {
      {"duplicate key at the top", R"({"version":3,"version":3,"libraries":[],"sources":[],"cards":[]})",
       "duplicate field `version`"},
      {"duplicate key in a record",
       R"({"version":3,"libraries":[{"id":"l","id":"m","name":"n","description":"d","storage":"local","createdAt":1,"updatedAt":2}],"sources":[],"cards":[]})",
       "duplicate field `id`"},
      {"missing member", R"({"version":3,"libraries":[],"sources":[]})", "missing field `cards`"},
      {"missing member in a record",
       R"({"version":3,"libraries":[{"id":"l","name":"n","storage":"local","createdAt":1,"updatedAt":2}],"sources":[],"cards":[]})",
       "missing field `description`"},
      {"null in a defaulted member", with_sources(R"("sizeBytes":1,"createdAt":3,"chunkCount":null)"),
       "invalid type: null, expected u64"},
      {"null in a required text", R"({"version":3,"libraries":[{"id":null}],"sources":[],"cards":[]})",
       "invalid type: null, expected a string"},
      {"negative number", with_sources(R"("sizeBytes":-1,"createdAt":3)"), "invalid value: integer `-1`"},
      {"fraction", with_sources(R"("sizeBytes":1,"createdAt":1.5)"), "floating point"},
      {"exponent", with_sources(R"("sizeBytes":1e3,"createdAt":3)"), "floating point"},
      {"above 64 bits", with_sources(R"("sizeBytes":18446744073709551616,"createdAt":3)"), "floating point"},
      {"version above 32 bits", R"({"version":4294967296,"libraries":[],"sources":[],"cards":[]})",
       "expected u32"},
      {"wrong type", R"({"version":"3","libraries":[],"sources":[],"cards":[]})", "expected u32"},
      {"record not an object", R"({"version":3,"libraries":[1],"sources":[],"cards":[]})",
       "expected struct KnowledgeLibrary"},
      {"trailing text", R"({"version":3,"libraries":[],"sources":[],"cards":[]} x)", "parse error"},
      {"two documents", R"({"version":3,"libraries":[],"sources":[],"cards":[]}{})", "parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":3,\"libraries\":[],\"sources\":[],\"cards\":[]}", "expected value"},
      {"invalid UTF-8 in text", "{\"version\":3,\"libraries\":[" + lib.substr(0, 8) + "\xff\"" + lib.substr(9) +
                                    "],\"sources\":[],\"cards\":[]}",
       "parse error"},
      {"empty file", "", "parse error"},
      {"array document", "[]", "expected struct Catalog"},
  };
  // Notable outcomes above: a null is refused even for a member that may be absent, and integers
  // beyond 64 bits are reported as floating point. The version must fit in 32 bits. A byte-order
  // mark, trailing text, a second document or an empty file all fail.
  for (const auto& c : cases) {
    auto r = parse_catalog(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  // The record used above is itself valid.
  EXPECT_TRUE(parse_catalog(R"({"version":3,"libraries":[)" + lib + R"(],"sources":[],"cards":[]})"));
  // An explicit null is accepted for an optional member such as pageCount, unlike the null
  // chunkCount case above.
  EXPECT_TRUE(parse_catalog(with_sources(R"("sizeBytes":1,"createdAt":3,"pageCount":null)")));
}

// The legacy index is a bare array of source records carrying storedName. A record lacking any
// member is refused, and so is an object in place of the array.
TEST(CatalogFormat, LegacyIndexNeedsEveryMember) {
  auto ok = parse_legacy_index(
      R"([{"id":"d","name":"a","extension":"txt","sizeBytes":1,"charCount":2,"status":"ready","summary":"",)"
      R"("createdAt":3,"sourcePath":"/a","storedName":"d.txt"}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].storedName, "d.txt");
  auto missing = parse_legacy_index(R"([{"id":"d","name":"a"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field"), std::string::npos);
  EXPECT_FALSE(parse_legacy_index(R"({"id":"d"})"));
}

}  // namespace
}  // namespace knowledge
