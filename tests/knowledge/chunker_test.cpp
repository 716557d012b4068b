/*
 * Checks how chunk_source_text splits a source's text into chunks. Page, slide and sheet markers
 * and '#' headings set each chunk's page and section. Lines fill a chunk up to 1050 characters,
 * and a chunk that fills up passes its last 160 characters on to the next one. Each test chunks
 * text under the one source() record and compares text, page, section, ordinal or id. Lengths are
 * counted in Unicode characters rather than bytes.
 */
#include "knowledge/chunker.h"

#include <string>

#include <gtest/gtest.h>

#include "knowledge/utf8_text.h"
#include "support/files.h"
#include "support/text_files.h"

namespace knowledge {
namespace {

// Chunk ids are built from this id, and each chunk's sourceId and sourceName are copied from this
// record.
KnowledgeSource source() {
  KnowledgeSource s;
  s.id = "S";
  s.name = "doc.txt";
  return s;
}

using testing_support::repeat;

// Distinct characters, so a carried-over tail is checked by content.
std::string numbered(size_t n) {
  std::string out;
  // Character i is 'a' + i % 26, so i = 27 gives 'b' again.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// An empty optional means the chunk must have no page, or no section.
struct Expect {
  std::string text;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
};

// A new page closes the current chunk without carrying its tail over. A page number too large for
// 64 bits leaves the marker as plain text. A heading's trailing colon is dropped without trimming
// again, so "Title :" gives "Title ".
TEST(Chunker, MarkersAndHeadingsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> chunks;
  } cases[] = {
      {"page marker", "--- 第 3 页 ---\nabc", {{"abc", 3, std::nullopt}}},
      {"page change starts a chunk without carry-over", "a\n--- 第 2 页 ---\nb", {{"a", {}, {}}, {"b", 2, {}}}},
      {"bare and signed page markers", "第3页\nx\n-- 第 +4 页\ny", {{"x", 3, {}}, {"y", 4, {}}}},
      {"page words that are not numbers", "第三页\n第 页\n第 -1 页", {{"第三页\n第 页\n第 -1 页", {}, {}}}},
      {"page above 64 bits", "第 18446744073709551616 页", {{"第 18446744073709551616 页", {}, {}}}},
      {"slides", "--- 幻灯片 1 ---\nx\n--- 幻灯片 2 ---\ny", {{"x", {}, "幻灯片 1"}, {"y", {}, "幻灯片 2"}}},
      {"sheets", "--- 工作表 Sheet1 ---\nv", {{"v", {}, "工作表 Sheet1"}}},
      {"heading keeps its line", "## 概述:\n正文", {{"## 概述:\n正文", {}, "概述"}}},
      {"heading colon removed without trimming again", "# Title :\nx", {{"# Title :\nx", {}, "Title "}}},
      {"bare hash is text", "# A\n#\nb", {{"# A\n#\nb", {}, "A"}}},
      {"crlf, blank lines and ideographic spaces", "\r\n  one\r\n\u3000\u3000two\u3000\r\n\n", {{"one\ntwo", {}, {}}}},
      {"only blank lines and markers", "\n--- 第 1 页 ---\n \n--- 幻灯片 2 ---\n", {}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_source_text(source(), c.text);
    // ASSERT returns from the whole test on a count mismatch, so the indexing below never reads
    // past either vector.
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].text, c.chunks[i].text) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].page, c.chunks[i].page) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].section, c.chunks[i].section) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].ordinal, i) << c.name;
    }
  }
}

TEST(Chunker, IdsAndSourceFields) {
  auto chunks = chunk_source_text(source(), "--- 第 3 页 ---\nabc");
  ASSERT_EQ(chunks.size(), 1u);
  // Ordinal 0 gives number 0001: the number is one-based and padded to four digits.
  EXPECT_EQ(chunks[0].id, "S-v2-0001");
  EXPECT_EQ(chunks[0].sourceId, "S");
  EXPECT_EQ(chunks[0].sourceName, "doc.txt");

  // Past 9999 the number simply grows.
  std::string many;
  // Each of the 12345 markers starts its own one-line chunk, so there are 12345 chunks. Index 9 is
  // numbered 0010, and the last is 12345, with five digits and no padding.
  for (int i = 0; i < 12345; ++i) many += "--- 第 " + std::to_string(i) + " 页 ---\nx\n";
  auto ids = chunk_source_text(source(), many);
  ASSERT_EQ(ids.size(), 12345u);
  EXPECT_EQ(ids[9].id, "S-v2-0010");
  EXPECT_EQ(ids[12344].id, "S-v2-12345");
}

TEST(Chunker, LongLineIsCutWithCarryOver) {
  const std::string line = numbered(2500);
  auto chunks = chunk_source_text(source(), line);
  // 2500 characters are cut at 1050 and 2100. Each later chunk starts with the previous piece's
  // last 160 characters and a line feed: 160 + 1 + 1050 = 1211, and 160 + 1 + 400 = 561.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, line.substr(0, 1050));
  EXPECT_EQ(chunks[1].text, line.substr(1050 - 160, 160) + "\n" + line.substr(1050, 1050));
  EXPECT_EQ(chunks[1].text.size(), 1211u);
  EXPECT_EQ(chunks[2].text, line.substr(2100 - 160, 160) + "\n" + line.substr(2100));
  EXPECT_EQ(chunks[2].text.size(), 561u);
}

TEST(Chunker, ShortLinesFillAChunkUpTo1050Characters) {
  // 21 lines of 49 characters: 21 * 49 + 20 = 1049 fits, the 22nd line does not.
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 30; ++i) {
    // Each line is 48 copies of one letter plus a digit, so every line is 49 characters long.
    lines.push_back(std::string(48, static_cast<char>('A' + i % 26)) + std::to_string(i % 10));
    text += lines.back() + "\n";
  }
  auto chunks = chunk_source_text(source(), text);
  ASSERT_EQ(chunks.size(), 2u);
  std::string first;
  for (int i = 0; i < 21; ++i) first += (i ? "\n" : "") + lines[i];
  EXPECT_EQ(chunks[0].text, first);
  // The carried tail is taken from the whole first chunk, line feeds included.
  std::string second(last_chars(first, 160));
  for (int i = 21; i < 30; ++i) second += "\n" + lines[i];
  EXPECT_EQ(chunks[1].text, second);
}

TEST(Chunker, CountsCharactersNotBytes) {
  const std::string chinese = repeat("知", 1050);
  auto one = chunk_source_text(source(), chinese);
  ASSERT_EQ(one.size(), 1u);
  // 1050 three-byte characters fill exactly one chunk, so no cut happens at 3150 bytes.
  EXPECT_EQ(one[0].text.size(), 3150u);

  // Mixed widths cut on character boundaries only: every chunk stays valid UTF-8.
  const std::string mixed = repeat("a知😀", 1000);
  auto chunks = chunk_source_text(source(), mixed);
  // "a知😀" is three characters, so 3000 characters split as 1050, 1050 and 900. The last chunk
  // gains the 160-character carry and a line feed.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(char_count(chunks[0].text), 1050u);
  EXPECT_EQ(char_count(chunks[1].text), 1211u);
  EXPECT_EQ(char_count(chunks[2].text), 160u + 1 + 900);
  for (const auto& c : chunks) EXPECT_TRUE(support::is_valid_utf8(c.text));
}

}  // namespace
}  // namespace knowledge
