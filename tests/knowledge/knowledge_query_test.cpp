/*
 * Covers the question path. The helpers that build snippets, count answers and prompts are checked
 * directly. The full path then runs over a real knowledge folder with a fake Ollama, checking four
 * things: the engine's answer is trimmed, the matches are exactly what search_knowledge returns,
 * any engine failure or local mode falls back to the count answer, and bad questions are refused
 * before any engine call.
 */
#include "knowledge/knowledge_query.h"

#include <gtest/gtest.h>

#include "knowledge/model_fixture.h"

using knowledge::QueryMatch;

TEST(KnowledgeQuery, SnippetWindow) {
  // The chunk is 1000 ASCII characters with the term at index 100. The expected window starts 70
  // characters before the term (100 − 70 = 30) and runs 260 characters, with an ellipsis on each
  // side that was cut.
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
  // The fields are source id, source name, chunk id, snippet, page, section and score. The first
  // match has only a page, the second only a section, and the third neither.
  QueryMatch paged{"s1", "手册.pdf", "c1", "片段一", 3, std::nullopt, 9};
  QueryMatch sectioned{"s2", "笔记.md", "c2", "片段二", std::nullopt, "方法", 5};
  QueryMatch plain{"s3", "手册.pdf", "c3", "片段三", std::nullopt, std::nullopt, 1};
  // Sources are counted by name: the ids s1, s2 and s3 carry only two distinct names, so the
  // answer says 2 sources and 3 snippets.
  EXPECT_EQ(knowledge::count_answer({paged, sectioned, plain}),
            "已从 2 份本地资料中找到 3 个相关原文片段。每条结果都保留页码或章节位置，可直接核对来源。");
  auto prompt = knowledge::query_prompt("怎么做？", {paged, sectioned, plain});
  // Entries are numbered from 1. The location label is the page when there is one, otherwise the
  // section, otherwise a fixed label for a plain snippet.
  EXPECT_EQ(prompt.substr(prompt.find("\n\n问题：")),
            "\n\n问题：怎么做？\n\n检索片段：\n[1] 手册.pdf（第 3 页）\n片段一\n\n[2] 笔记.md（方法）\n片段二\n\n[3] "
            "手册.pdf（原文片段）\n片段三");
  // rfind with position 0 checks only that the prompt begins with its fixed opening line.
  EXPECT_EQ(prompt.rfind("你是 Tavo Rizo 的知识库问答助手。", 0), 0u);
}

namespace knowledge {
namespace {

// Questions asked of a real knowledge folder, the engine a fake Ollama.
class QueryPathTest : public KnowledgeModelTest {
 protected:
  void SetUp() override {
    // Two libraries are set up. The second holds a file containing the same term, so a match from
    // it would show the search leaking across libraries.
    library_ = new_library("手册");
    other_ = new_library("其他");
    // The note puts the term after 120 "x" characters and a space. The third file never mentions
    // the term.
    import_ok(library_, {user_file("检索手册.md", "# 检索\n\n检索片段时，系统先按关键词匹配，再按得分排序。\n"),
                         user_file("notes.txt", std::string(120, 'x') + " 检索 appears late in this note.\n"),
                         user_file("无关.txt", "这一份资料讲的是别的事情。")});
    import_ok(other_, {user_file("另一库.md", "另一个库里也有检索两个字。")});
  }

  std::vector<std::string> chunk_ids(const std::vector<QueryMatch>& matches) {
    std::vector<std::string> ids;
    for (const auto& m : matches) ids.push_back(m.chunkId);
    return ids;
  }

  std::string library_, other_;
};

TEST_F(QueryPathTest, TheEngineAnswersFromTheStoredSnippets) {
  use_engine("ollama");
  // The reply is padded with spaces so the test can show that the stored answer is trimmed.
  ollama_.answer("POST", "/api/chat", ollama_reply("  按关键词匹配后排序 [1]。  "));
  auto answer = answer_knowledge_query(app_, library_, "  检索  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->answer, "按关键词匹配后排序 [1]。");
  EXPECT_EQ(answer->provider, "ollama");
  EXPECT_EQ(answer->model, kTestModel);

  // The matches are the search's, in its order, from this library only.
  auto hits = search_knowledge(KnowledgeStore(root()), library_, "检索", kQueryMatches);
  ASSERT_TRUE(hits);
  std::vector<std::string> hit_ids;
  for (const auto& h : *hits) hit_ids.push_back(h.chunkId);
  EXPECT_EQ(chunk_ids(answer->matches), hit_ids);
  ASSERT_EQ(answer->matches.size(), 2u);
  // The test does not fix the order of the two matches, so each one is picked out by its source
  // name.
  const auto& late = answer->matches[0].sourceName == "notes.txt" ? answer->matches[0] : answer->matches[1];
  // The term is at character 121, so the window starts at 51. That leaves 69 of the "x" characters
  // before the space. The note's end falls inside the window and its final newline is trimmed
  // away, so there is no trailing ellipsis.
  EXPECT_EQ(late.snippet, "…" + std::string(69, 'x') + " 检索 appears late in this note.");
  const auto& manual = answer->matches[0].sourceName == "notes.txt" ? answer->matches[1] : answer->matches[0];
  EXPECT_EQ(manual.section, std::optional<std::string>("检索"));

  // The one prompt sent is built from the trimmed question and those snippets.
  auto sent = ollama_.requests("/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(prompt_of(sent[0]), query_prompt("检索", answer->matches));
  EXPECT_NE(prompt_of(sent[0]).find("[1] " + answer->matches[0].sourceName + "（"), std::string::npos);
}

TEST_F(QueryPathTest, EngineFailuresFallBackToTheCount) {
  struct Case {
    const char* name;
    std::string provider;
    testing_support::FakeHttpService::Answer reply;
    size_t engine_calls;
  } cases[] = {
      {"engine error", "ollama", {500, "{}", {}}, 1},
      {"engine answer not JSON", "ollama", {200, "<html>", {}}, 1},
      {"blank answer", "ollama", ollama_reply("  "), 1},
      {"local mode asks no engine", "local", ollama_reply("不该出现"), 0},
      {"auto with no harness and a failing Ollama", "auto", {500, "{}", {}}, 1},
  };
  for (const auto& c : cases) {
    testing_support::FakeHttpService ollama;
    ollama.answer("POST", "/api/chat", c.reply);
    knowledge_ai::KnowledgeAiSettings settings;
    settings.provider = c.provider;
    settings.ollama_origin = ollama.origin();
    settings.ollama_model = kTestModel;
    std::ofstream(root() / "settings.json") << support::dump_json(knowledge_ai::to_json(settings));

    auto answer = answer_knowledge_query(app_, library_, "检索");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->answer, count_answer(answer->matches)) << c.name;
    // Both matches come from different files (the manual and the note), giving 2 sources and 2
    // snippets.
    EXPECT_EQ(answer->answer.substr(0, answer->answer.find("。")), "已从 2 份本地资料中找到 2 个相关原文片段") << c.name;
    EXPECT_EQ(answer->provider, "local-search") << c.name;
    EXPECT_EQ(answer->model, "本地分块索引") << c.name;
    EXPECT_EQ(answer->matches.size(), 2u) << c.name;
    EXPECT_EQ(ollama.count("/api/chat"), c.engine_calls) << c.name;
  }
}

TEST_F(QueryPathTest, NoMatchAndBadQuestions) {
  use_engine("ollama");
  ollama_.answer("POST", "/api/chat", ollama_reply("不该出现"));
  const std::string no_match = "本地资料中暂时没有找到直接相关的内容。可以换一个关键词，或继续添加来源。";
  struct Case {
    const char* name;
    std::string library;
    std::string question;
    std::string expected;  // the answer, or the error text
    bool ok;
  } cases[] = {
      {"nothing matches", library_, "量子计算", no_match, true},
      {"unknown library", "0123456789abcdef0123456789abcdef", "检索", no_match, true},
      {"only spaces", library_, " \t ", "问题不能为空", false},
      {"301 characters", library_, std::string(301, 'q'), "问题不能超过 300 个字符", false},
      {"bad library id", "../lib", "检索", "知识库项目 ID 无效", false},
  };
  for (const auto& c : cases) {
    auto answer = answer_knowledge_query(app_, c.library, c.question);
    ASSERT_EQ(answer.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(answer->answer, c.expected) << c.name;
      EXPECT_TRUE(answer->matches.empty()) << c.name;
      EXPECT_EQ(answer->provider, "local-search") << c.name;
      EXPECT_EQ(answer->model, "本地分块索引") << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(ollama_.count("/api/chat"), 0u);
}

}  // namespace
}  // namespace knowledge
