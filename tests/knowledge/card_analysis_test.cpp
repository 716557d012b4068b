/*
 * Checks how a model's card answer is read and validated, how a source's chunks are analysed in
 * groups and merge passes, and how citations and prompts are formed. FakeModel stands in for the
 * model through the CardAnalysisContext callbacks. Each analyze call parses the prompt it
 * receives, records the task text and answers with a draft quoting the start of the first material
 * item. The tests then compare the recorded task sequence, the returned card or error text, and
 * whether any model call was made at all.
 */
#include "knowledge/card_analysis.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/utf8_text.h"
#include "support/text_files.h"

using knowledge::AiCardDraft;
using knowledge::CardAnalysisContext;
using knowledge::KnowledgeChunk;
using knowledge::MaterialPair;
using knowledge_ai::AnalysisClock;
using knowledge_ai::AnalysisReply;
using support::Json;
using namespace std::chrono_literals;

namespace {

// Expected error texts: the first when a citation's quote cannot be matched to its chunk, the
// second when the key points or citations fall outside their allowed count.
const std::string kUnmatched = "模型引用无法匹配原文，未保存卡片；请重试或选择其他模型";
const std::string kNoPoints = "模型未返回有效的要点或原文引用，请重试";
const std::string kChunkText = "第一章介绍了知识库的整体结构与导入流程。";

using testing_support::repeat;

// Builds a valid answer with one key point and the given citations. Each member of extra replaces
// the same-named default, so a case breaks exactly one field and leaves the rest acceptable.
std::string answer_with(Json citations, Json extra = Json::object()) {
  Json draft = {{"title", "标题"}, {"summary", "摘要内容"}, {"keyPoints", {"要点一"}}, {"citations", citations}};
  for (auto it = extra.begin(); it != extra.end(); ++it) draft[it.key()] = it.value();
  return draft.dump();
}

// A citation object in the reply form, naming a chunk by id and quoting its text.
Json quote(const std::string& id, const std::string& text) { return Json{{"chunkId", id}, {"quote", text}}; }

// Folds a result into one string, "ok" or the error text, so each case compares a single expected
// value.
std::string outcome(const support::Result<AiCardDraft>& draft) {
  return draft ? "ok" : draft.error();
}

}  // namespace

// Each case changes one part of an otherwise good answer. The cases mark the reader's bounds: an
// 81-character title, a 161-character key point, five key points, and zero or five citations are
// refused. A quote fails at 7 or 201 characters and passes at 8. It must appear verbatim in a
// chunk with a known id. Text around the JSON object is ignored.
TEST(CardDraft, AnswerChecks) {
  std::vector<MaterialPair> pairs{{"c1", kChunkText}};
  // A substring of kChunkText, so it matches chunk c1 exactly.
  const std::string good_quote = "知识库的整体结构";  // 8 characters
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"prose around the object", "好的：\n" + answer_with({quote("c1", good_quote)}) + "\n以上。", "ok"},
      {"no brace", "没有结构", "模型结果缺少 JSON"},
      {"only a closing brace before", "} 然后 {", "模型结果缺少完整 JSON"},
      {"title of 60 characters", answer_with({quote("c1", good_quote)}, {{"title", repeat("题", 60)}}), "ok"},
      {"title of 81 characters", answer_with({quote("c1", good_quote)}, {{"title", repeat("题", 81)}}),
       "卡片标题不能超过 80 个字符"},
      {"blank summary", answer_with({quote("c1", good_quote)}, {{"summary", "  "}}), "卡片摘要不能为空"},
      {"five key points", answer_with({quote("c1", good_quote)}, {{"keyPoints", {"a", "b", "c", "d", "e"}}}),
       kNoPoints},
      {"no citations", answer_with(Json::array()), kNoPoints},
      {"five citations", answer_with(Json::array({quote("c1", good_quote), quote("c1", good_quote), quote("c1", good_quote),
                                                  quote("c1", good_quote), quote("c1", good_quote)})),
       kNoPoints},
      {"key point too long", answer_with({quote("c1", good_quote)}, {{"keyPoints", {repeat("点", 161)}}}),
       "卡片要点不能超过 160 个字符"},
      {"quote of 7 characters", answer_with({quote("c1", "知识库的整体结")}), kUnmatched},
      {"quote of 201 characters", answer_with({quote("c1", repeat("字", 201))}), kUnmatched},
      {"unknown chunk id", answer_with({quote("c9", good_quote)}), kUnmatched},
      {"one character differs", answer_with({quote("c1", "知识库的整体结果")}), kUnmatched},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(knowledge::read_card_draft(c.answer, pairs)), c.expected) << c.name;

  // Complete JSON with a wrong member type fails at parsing rather than at a field check. rfind at
  // position 0 tests that the error begins with the parse-failure prefix.
  auto broken = knowledge::read_card_draft(R"({"title": 5})", pairs);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("解析模型结构化结果失败: ", 0), 0u) << broken.error();
}

// Checks what the reader keeps. Title and summary are trimmed, and absent key points become an
// empty list. Blank tags are dropped and at most eight tags are kept, each trimmed and cut to 24
// characters.
TEST(CardDraft, KeptFormOfAnAcceptedAnswer) {
  // The chunk text begins with two spaces, so the untrimmed quote below still occurs verbatim in
  // it.
  std::vector<MaterialPair> pairs{{"c1", "  " + kChunkText}};
  Json tags = Json::array();
  // Ten tags: index 1 is blank, and the other nine are 33 characters after trimming. So tags[1] of
  // the result is the original tag 2, and tag 9 falls past the limit of eight.
  for (int i = 0; i < 10; ++i) tags.push_back(i == 1 ? "   " : " 标签" + std::to_string(i) + repeat("长", 30));
  Json draft = {{"title", "  标题  "}, {"summary", " 摘要 "}, {"tags", tags},
                {"citations", {quote("c1", "  第一章介绍了知识")}}};
  auto read = knowledge::read_card_draft(draft.dump(), pairs);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->title, "标题");
  EXPECT_EQ(read->summary, "摘要");
  EXPECT_TRUE(read->keyPoints.empty());
  ASSERT_EQ(read->tags.size(), 8u);
  EXPECT_EQ(read->tags[0], "标签0" + repeat("长", 21));
  EXPECT_EQ(read->tags[1], "标签2" + repeat("长", 21));
  EXPECT_EQ(read->citations[0].quote, "  第一章介绍了知识");  // kept untrimmed
}

namespace {

// A model that quotes the first 12 characters of the first material item and
// counts its calls; the clock only moves when a test moves it.
struct FakeModel {
  // One entry per analyze call, holding the task text cut out of its prompt; the tests compare the
  // whole sequence.
  std::vector<std::string> tasks;
  // Provider reported by each call, cycling by call count; two entries make consecutive calls
  // report different engines.
  std::vector<std::string> providers{"ollama"};
  AnalysisClock::time_point clock{};
  // Runs inside each call before the reply is returned, letting a test move the clock or the
  // account generation mid-analysis.
  std::function<void()> during_call;

  // The deadline is 1200 seconds past the clock at creation. The generation callback returns 0
  // unless a test replaces it.
  CardAnalysisContext context(std::string provider = "auto") {
    CardAnalysisContext ctx;
    ctx.settings.provider = provider;
    ctx.source.id = "src";
    ctx.source.name = "报告.pdf";
    ctx.deadline = clock + 1200s;
    ctx.now = [this] { return clock; };
    ctx.current_generation = [] { return uint64_t{0}; };
    ctx.analyze = [this](const std::string& prompt, knowledge_ai::AnalysisDuration) -> support::Result<AnalysisReply> {
      // The task is the text between the task label and the next full stop.
      auto task_at = prompt.find("任务：") + std::string("任务：").size();
      tasks.push_back(prompt.substr(task_at, prompt.find("。", task_at) - task_at));
      // 11 is the length of the opening tag with its line break; the material between the tags is
      // a JSON array.
      auto start = prompt.find("<MATERIAL>\n") + 11;
      Json material = Json::parse(prompt.substr(start, prompt.find("\n</MATERIAL>") - start));
      // Merge prompts carry earlier drafts, so their first citation is used. Group prompts carry
      // chunk items with chunkId and quote directly.
      Json first = material.at(0).contains("citations") ? material.at(0)["citations"][0] : material.at(0);
      std::string text = first["quote"];
      // Twelve characters lie within the accepted quote length. As a prefix of the item's text,
      // the quote matches its chunk.
      std::string q(support::first_scalars(text, 12));
      if (during_call) during_call();
      std::string provider = providers[(tasks.size() - 1) % providers.size()];
      return AnalysisReply{answer_with({quote(first["chunkId"], q)}), provider, "qwen2.5"};
    };
    return ctx;
  }
};

// Chunk i gets id src-v2-(i+1), ordinal i, page i+1, and sizes[i] copies of one character as text.
std::vector<KnowledgeChunk> chunks_of(std::vector<size_t> sizes) {
  std::vector<KnowledgeChunk> chunks;
  for (size_t i = 0; i < sizes.size(); ++i)
    chunks.push_back({"src-v2-" + std::to_string(i + 1), "src", "报告.pdf", i, repeat("文", sizes[i]), i + 1, {}});
  return chunks;
}

// Task text recorded for every merge call.
const std::string kMerge = "合并所有分段摘要，保留结尾结论与重要差异";

}  // namespace

// From the cases: 3,000 three times, or 4,000 plus 6,000, make one group, while 6,000 plus 5,000
// make two. A single group needs no merge, and more groups add merge calls until one draft is
// left.
TEST(CardAnalysis, GroupsAndMergePasses) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<std::string> tasks;
  } cases[] = {
      {"one group", {3000, 3000, 3000}, {"分析全文第 1/1 组"}},
      {"two groups, one merge", {6000, 5000}, {"分析全文第 1/2 组", "分析全文第 2/2 组", kMerge}},
      {"five groups, two passes",
       {9000, 9000, 9000, 9000, 9000},
       {"分析全文第 1/5 组", "分析全文第 2/5 组", "分析全文第 3/5 组", "分析全文第 4/5 组", "分析全文第 5/5 组", kMerge, kMerge}},
      {"exactly 10,000 stays one group", {4000, 6000}, {"分析全文第 1/1 组"}},
  };
  for (const auto& c : cases) {
    FakeModel model;
    auto ctx = model.context();
    auto card = knowledge::analyze_in_groups(ctx, chunks_of(c.sizes));
    ASSERT_TRUE(card) << c.name << ": " << card.error();
    EXPECT_EQ(model.tasks, c.tasks) << c.name;
    // The label joins the reporting provider and the model with a middle dot.
    EXPECT_EQ(card->engine_label, "ollama · qwen2.5");
    // The fake always quotes the first material item, so even after merges the first citation
    // points at the first chunk.
    EXPECT_EQ(card->draft.citations.at(0).chunkId, "src-v2-1") << c.name;
  }
}

// Each case must fail before the fake records any task. A 9,000-character chunk fills a group
// alone, so 33 of them make 33 groups, one more than the 32 accepted below.
TEST(CardAnalysis, RefusedBeforeAnyModelCall) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::string expected;
  } cases[] = {
      {"no chunks", {}, "来源没有可分析的文字"},
      {"a chunk over 10,000", {100, 10'001}, "文本片段过长，请重新识别后再生成卡片"},
      {"33 groups", std::vector<size_t>(33, 9'000), "全文超过单次卡片分析上限（约 30 万字），请拆分文件；尚未调用模型"},
  };
  for (const auto& c : cases) {
    FakeModel model;
    auto ctx = model.context();
    auto card = knowledge::analyze_in_groups(ctx, chunks_of(c.sizes));
    ASSERT_FALSE(card) << c.name;
    EXPECT_EQ(card.error(), c.expected) << c.name;
    EXPECT_TRUE(model.tasks.empty()) << c.name;
  }
  FakeModel model;
  auto ctx = model.context();
  EXPECT_TRUE(knowledge::analyze_in_groups(ctx, chunks_of(std::vector<size_t>(32, 9'000))));
  // 32 group calls, then merge passes of 8, 2 and 1 calls.
  EXPECT_EQ(model.tasks.size(), 32u + 8 + 2 + 1);
}

// Four blocks, each with a fresh fake. They cover a provider change between calls, the deadline
// passing during a call, and the generation changing before or during a gateway analysis. The last
// shows the same generation check ignored for a local engine.
TEST(CardAnalysis, EngineDeadlineAndAccountChecks) {
  {
    FakeModel model;
    // The second call reports a different provider than the first, which refuses the two-group
    // analysis.
    model.providers = {"ollama", "harness"};
    auto ctx = model.context();
    EXPECT_EQ(knowledge::analyze_in_groups(ctx, chunks_of({6000, 5000})).error(),
              "分段分析期间模型引擎发生变化，未保存卡片；请明确选择处理引擎后重试");
  }
  {
    FakeModel model;
    auto ctx = model.context();
    // Moves the clock 1201 seconds during the only call, one second past the 1200-second deadline.
    model.during_call = [&] { model.clock += 1201s; };
    EXPECT_EQ(knowledge::analyze_in_groups(ctx, chunks_of({100})).error(),
              "知识分析已达到总时间上限，已停止；未保存半成品，请拆分资料后重试");
  }
  {
    FakeModel model;
    auto ctx = model.context("gateway");
    uint64_t generation = 1;
    // With the generation at 1, the analysis is refused and no call is made.
    ctx.current_generation = [&] { return generation; };
    EXPECT_EQ(knowledge::analyze_in_groups(ctx, chunks_of({100})).error(), "登录账号已改变，请重新开始知识分析");
    EXPECT_TRUE(model.tasks.empty());
    generation = 0;
    // Reset to 0, the analysis starts, but the generation changing during the call refuses the
    // result with a different text.
    model.during_call = [&] { generation = 2; };
    EXPECT_EQ(knowledge::analyze_in_groups(ctx, chunks_of({100})).error(), "登录账号已改变，未保存知识分析结果");
  }
  {
    // The account check belongs to the gateway only.
    FakeModel model;
    auto ctx = model.context("ollama");
    ctx.current_generation = [] { return uint64_t{7}; };
    EXPECT_TRUE(knowledge::analyze_in_groups(ctx, chunks_of({100})));
  }
}

// A citation takes the source id and name from the source, and the page and section from its
// chunk, and keeps its quote. A chunk with no page gives a citation with no page.
TEST(CardAnalysis, CitationsResolveToTheirChunks) {
  auto chunks = chunks_of({100, 100});
  chunks[1].page.reset();
  chunks[1].section = "方法";
  knowledge::KnowledgeSource source;
  source.id = "src";
  source.name = "报告.pdf";
  auto resolved = knowledge::resolve_card_citations({{"src-v2-2", "文文文文文文文文"}}, chunks, source);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->at(0), (knowledge::CardCitation{"src", "报告.pdf", "src-v2-2", std::nullopt, "方法", "文文文文文文文文"}));
  // An id that names no chunk fails the whole resolution.
  EXPECT_EQ(knowledge::resolve_card_citations({{"gone", "x"}}, chunks, source).error(), "引用片段不存在");
}

// The prompt ends with the file name line and the material as compact JSON between tags, with no
// final line break. It also contains a one-line JSON template for the reply.
TEST(CardAnalysis, PromptForm) {
  auto prompt = knowledge::card_prompt("分析全文第 1/1 组", "a.md", Json::array({quote("c1", "x")}));
  EXPECT_EQ(prompt.substr(prompt.find("文件：")), "文件：a.md\n<MATERIAL>\n[{\"chunkId\":\"c1\",\"quote\":\"x\"}]\n</MATERIAL>");
  EXPECT_NE(prompt.find("\n{\"title\":\"40字以内\",\"summary\":\"120到300字\","), std::string::npos);
}
