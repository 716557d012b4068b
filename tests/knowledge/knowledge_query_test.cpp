#include "knowledge/knowledge_query.h"

#include <gtest/gtest.h>

using knowledge::QueryMatch;

TEST(KnowledgeQuery, SnippetWindow) {
  std::string long_chunk = std::string(100, 'a') + "target" + std::string(894, 'b');
  std::string short_chunk = std::string(10, 'a') + "Target" + std::string(184, 'b');
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<std::string> terms;
    std::string expected;
  } cases[] = {
      {"window around the term", long_chunk, {"target"}, "…" + long_chunk.substr(30, 260) + "…"},
      {"short chunk whole, case folded", short_chunk, {"target"}, short_chunk},
      {"no term found starts at 0", long_chunk, {"zzz"}, long_chunk.substr(0, 260) + "…"},
      {"earliest of several terms", long_chunk, {"bbb", "target"}, "…" + long_chunk.substr(30, 260) + "…"},
      {"whitespace folded", " 第一\n\t行  内容 ", {"内容"}, "第一 行 内容"},
      {"window starting at whitespace", std::string(70, 'a') + "\n" + std::string(69, 'c') + "xq", {"xq"},
       "… " + std::string(69, 'c') + "xq"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::query_snippet(c.chunk, c.terms), c.expected) << c.name;
}

TEST(KnowledgeQuery, CountAnswerAndPrompt) {
  QueryMatch paged{"s1", "手册.pdf", "c1", "片段一", 3, std::nullopt, 9};
  QueryMatch sectioned{"s2", "笔记.md", "c2", "片段二", std::nullopt, "方法", 5};
  QueryMatch plain{"s3", "手册.pdf", "c3", "片段三", std::nullopt, std::nullopt, 1};
  EXPECT_EQ(knowledge::count_answer({paged, sectioned, plain}),
            "已从 2 份本地资料中找到 3 个相关原文片段。每条结果都保留页码或章节位置，可直接核对来源。");
  auto prompt = knowledge::query_prompt("怎么做？", {paged, sectioned, plain});
  EXPECT_EQ(prompt.substr(prompt.find("\n\n问题：")),
            "\n\n问题：怎么做？\n\n检索片段：\n[1] 手册.pdf（第 3 页）\n片段一\n\n[2] 笔记.md（方法）\n片段二\n\n[3] "
            "手册.pdf（原文片段）\n片段三");
  EXPECT_EQ(prompt.rfind("你是 Tavo Rizo 的知识库问答助手。", 0), 0u);
}
