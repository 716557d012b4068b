/*
 * Checks the pure builders behind local cards: key points, tags, title, summary, markdown content,
 * and the order in which a library's cards are listed. Each is table-driven and compared against
 * exact expected output.
 */
#include <gtest/gtest.h>

#include "knowledge/knowledge_cards.h"

using Strings = std::vector<std::string>;

namespace {
// The long fixed prefix makes each sentence long enough to count as a key point, and the letter
// keeps them distinct.
std::string sentence(char letter) { return "这是一句足够长的测试句子，用来作为本地要点" + std::string(1, letter); }
}  // namespace

TEST(LocalCards, KeyPoints) {
  std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::string text;
    Strings expected;
  } cases[] = {
      {"seven sentences keep six, a repeat counts once",
       sentence('a') + "。" + sentence('a') + "！" + sentence('b') + "？" + sentence('c') + "\n" + sentence('d') + "." +
           sentence('e') + "!" + sentence('f') + "?" + sentence('g'),
       {sentence('a'), sentence('b'), sentence('c'), sentence('d'), sentence('e'), sentence('f')}},
      {"whitespace inside is folded", "  第一  行\t的内容写得足够长一些才能算作要点  。短句。",
       {"第一 行 的内容写得足够长一些才能算作要点"}},
      {"no usable sentence gives the summary", "短。也短", {"短。也短"}},
      {"long text without terminators", long_text, {std::string(180, 'x').append("…")}},
      {"blank text", "  ", {"文件中没有可识别文字"}},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::local_key_points(c.text), c.expected) << c.name;
}

TEST(LocalCards, Tags) {
  struct Case {
    const char* name;
    std::string extension;
    std::string text;
    Strings expected;
  } cases[] = {
      {"markdown headings", "md", "# 概述\n正文\n## A\n  ### 方法与步骤说明\n", {"概述", "方法与步骤说明", "md"}},
      {"no headings", "txt", "plain text", {"本地知识", "txt"}},
      {"no extension, no heading", "", "text", {}},
      {"one heading, no extension", "", "# 标题", {"本地知识", "标题"}},
      {"four headings at most, duplicates once", "md", "# 一一\n# 一一\n# 二二\n# 三三\n# 四四\n# 五五",
       {"一一", "二二", "三三", "四四", "md"}},
      {"heading cut to 18 characters", "", "# " + std::string(30, 'h') + "\n# 另一", {std::string(18, 'h'), "另一"}},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::local_tags(c.extension, c.text), c.expected) << c.name;
}

TEST(LocalCards, TitleSummaryAndContent) {
  // Only the last extension is removed.
  EXPECT_EQ(knowledge::local_card_title("report.final.pdf"), "report.final");
  EXPECT_EQ(knowledge::local_card_title(std::string(100, 'n').append(".txt")), std::string(80, 'n'));
  // Whitespace is trimmed and folded, then the result is cut to 360 characters: "a b " is 4, plus
  // 356 "c".
  EXPECT_EQ(knowledge::local_card_summary(std::string("  a \n\n b  ").append(400, 'c')), std::string("a b ").append(356, 'c'));
  EXPECT_EQ(knowledge::card_content("摘要", {"一", "二"}, "a.md"), "## 摘要\n\n摘要\n\n## 要点\n\n- 一\n- 二\n\n## 来源\n\n- a.md");
  // With no key points, the points section is left as blank lines between its heading and the
  // sources.
  EXPECT_EQ(knowledge::card_content("摘要", {}, "a.md"), "## 摘要\n\n摘要\n\n## 要点\n\n\n\n## 来源\n\n- a.md");
}

TEST(LocalCards, ListOrderIsNewestFirstAndStable) {
  knowledge::Catalog catalog;
  auto card = [](std::string id, std::string library, uint64_t at) {
    knowledge::KnowledgeCard c;
    c.id = id;
    c.libraryId = library;
    c.updatedAt = at;
    return c;
  };
  // Card "b" is in another library. "a" and "d" share the timestamp 5.
  catalog.cards = {card("a", "L", 5), card("b", "M", 9), card("c", "L", 7), card("d", "L", 5)};
  Strings ids;
  for (const auto& c : knowledge::library_cards(catalog, "L")) ids.push_back(c.id);
  // Newest first: c at 7, then a and d, which tie at 5 and stay in catalog order.
  EXPECT_EQ(ids, (Strings{"c", "a", "d"}));
  EXPECT_TRUE(knowledge::library_cards(catalog, "none").empty());
}
