// Card generation, listing and removal against a real knowledge folder.
#include "knowledge/knowledge_cards.h"

#include <gtest/gtest.h>

#include <thread>

#include "knowledge/chunk_index.h"
#include "knowledge/record_json.h"
#include "knowledge/model_fixture.h"
#include "support/clock.h"

namespace knowledge {
namespace {

using support::Json;

// Inputs and golden card JSON come from tests/fixtures/knowledge_cards under the source directory.
const std::string kFixtures = std::string(TAVO_TEST_SOURCE_DIR) + "/tests/fixtures/knowledge_cards/";
// This is the exact error expected whenever a citation cannot be matched to the stored text.
const std::string kUnmatched = "模型引用无法匹配原文，未保存卡片；请重试或选择其他模型";

// A missing fixture records a failure and yields an empty string, so the test can still reach its
// comparisons.
std::string fixture(const std::string& name) {
  auto bytes = support::read_file(kFixtures + name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// Sentences under headings with no 20-character window twice, so a quote
// names one place in the text.
std::string long_source(size_t chapters, size_t sentences) {
  static const char* kHan[] = {"资", "料", "检", "索", "片", "段", "引", "用", "核", "对", "知", "识", "卡",
                               "摘", "要", "章", "节", "页", "码", "模", "型", "分", "析", "合", "并", "原",
                               "文", "问", "答", "词", "表", "图", "数", "据", "清", "洗", "标", "注", "评"};
  // The fixed seed and the wrapping 32-bit linear congruential step make the text identical on
  // every run. Bits 16 and up of the state pick one of the 39 characters.
  uint32_t state = 12345;
  std::string text;
  for (size_t c = 1; c <= chapters; ++c) {
    // Each chapter is a level-two heading plus a blank line, which gives chunks under it that
    // chapter as their section.
    text += "## 第" + std::to_string(c) + "章\n\n";
    for (size_t s = 1; s <= sentences; ++s) {
      // The chapter and sentence numbers make every sentence's opening unique. Then come 16
      // pseudo-random characters and a full stop.
      text += "第" + std::to_string(c) + "章第" + std::to_string(s) + "句：";
      for (int k = 0; k < 16; ++k) {
        state = state * 1103515245u + 12345u;
        text += kHan[(state >> 16) % std::size(kHan)];
      }
      text += "。\n";
    }
  }
  return text;
}

class KnowledgeCardsTest : public KnowledgeModelTest {
 protected:
  // Returns an empty KnowledgeSource after a failed expectation when the named source is not in
  // the import result.
  KnowledgeSource import_one(const std::string& library, const std::string& name, const std::string& text) {
    auto result = import_ok(library, {user_file(name, text)});
    const auto* source = by_name(result.sources, name);
    EXPECT_TRUE(source) << name;
    return source ? *source : KnowledgeSource{};
  }

  // Reads the chunks that the app stored for the source from the same knowledge folder the app
  // uses.
  std::vector<KnowledgeChunk> chunks_of(const KnowledgeSource& source) {
    auto chunks = load_source_chunks(KnowledgeStore(root()), source);
    EXPECT_TRUE(chunks) << chunks.error();
    return chunks ? *chunks : std::vector<KnowledgeChunk>{};
  }

  // Returns 0 when the library is not in the catalog.
  uint64_t library_updated_at(const std::string& library) {
    for (const auto& l : catalog().libraries)
      if (l.id == library) return l.updatedAt;
    return 0;
  }
};

// The card with the values of one run (ids, times) replaced by placeholders.
std::string stable_card_text(const KnowledgeCard& card) {
  // Only the fields that change between runs are overwritten. Everything else must match the
  // golden file, dumped with a two-space indent and a final line feed.
  Json json = record_to_json(card);
  json["id"] = "<card>";
  json["libraryId"] = "<library>";
  json["sourceId"] = "<source>";
  json["createdAt"] = json["updatedAt"] = 0;
  return support::dump_json(json, 2) + "\n";
}

TEST_F(KnowledgeCardsTest, LocalCardsMatchTheirGoldenText) {
  // The local engine makes cards without calling the model, which the zero /api/chat count
  // confirms.
  use_engine("local");
  auto library = new_library();
  for (const std::string name : {"method_notes.md", "short_memo.txt"}) {
    auto source = import_one(library, name, fixture(name));
    auto cards = generate_knowledge_card(app_, source.id);
    ASSERT_TRUE(cards) << cards.error();
    const KnowledgeCard* card = nullptr;
    for (const auto& c : *cards)
      if (c.sourceId == source.id) card = &c;
    ASSERT_TRUE(card) << name;
    EXPECT_EQ(card->libraryId, library);
    EXPECT_EQ(card->createdAt, card->updatedAt);
    // Generating a card moves the library's updatedAt to the card's time.
    EXPECT_EQ(library_updated_at(library), card->updatedAt) << name;
    // For example, method_notes.md is compared with method_notes.card.json.
    auto stem = name.substr(0, name.find('.'));
    EXPECT_EQ(stable_card_text(*card), fixture(stem + ".card.json")) << name;
  }
  EXPECT_EQ(ollama_.count("/api/chat"), 0u);
  EXPECT_EQ(list_library_cards(app_, library)->size(), 2u);
}

TEST_F(KnowledgeCardsTest, ModelCardOfAWholeSourceWithVerifiedCitations) {
  use_engine("ollama");
  auto model = serve_model();
  auto library = new_library();
  const uint64_t before = library_updated_at(library);
  auto source = import_one(library, "长文.md", long_source(5, 260));
  auto chunks = chunks_of(source);

  // Groups of whole chunks of at most 10,000 characters.
  size_t groups = 0, group_chars = 0;
  // Replays the expected grouping: a new group opens when adding the next chunk would pass 10,000
  // characters. Five chapters of 260 sentences are sized to give exactly five groups.
  for (const auto& chunk : chunks) {
    size_t chars = support::count_scalars(chunk.text);
    // groups == 0 opens the first group. Sizes are counted in Unicode scalars, not bytes.
    if (groups == 0 || group_chars + chars > 10'000) {
      ++groups;
      group_chars = 0;
    }
    group_chars += chars;
  }
  ASSERT_EQ(groups, 5u) << "the fixture text no longer makes five groups";

  auto cards = generate_knowledge_card(app_, source.id);
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 1u);
  const auto& card = (*cards)[0];

  // Five groups, then four merged and one passed on, then the last two.
  const std::string merge = "合并所有分段摘要，保留结尾结论与重要差异";
  EXPECT_EQ(model->tasks(), (std::vector<std::string>{"分析全文第 1/5 组", "分析全文第 2/5 组", "分析全文第 3/5 组",
                                                     "分析全文第 4/5 组", "分析全文第 5/5 组", merge, merge}));
  EXPECT_EQ(card.title, "合并后的卡片");
  // generator joins the engine and the model name with " · ".
  EXPECT_EQ(card.generator, std::string("ollama · ") + kTestModel);
  // The note counts every stored chunk of the source, not only the cited ones.
  EXPECT_EQ(card.analysisNote,
            "已分段分析全部 " + std::to_string(chunks.size()) + " 个文本片段；引用摘录已核对原文，AI 摘要仍需人工复核。");
  EXPECT_EQ(card.content, "## 摘要\n\n资料的摘要。\n\n## 要点\n\n- 第一条要点\n\n## 来源\n\n- 长文.md");
  EXPECT_EQ(card.status, "draft");
  EXPECT_EQ(card.tags, (std::vector<std::string>{"知识", "测试"}));
  EXPECT_GT(card.updatedAt, 0u);
  EXPECT_GE(library_updated_at(library), before);
  // The library time never goes back from before the import, and it ends equal to the card's
  // update time.
  EXPECT_EQ(library_updated_at(library), card.updatedAt);

  // Each citation is a verbatim piece of the stored chunk it names.
  ASSERT_EQ(card.citations.size(), 1u);
  for (const auto& citation : card.citations) {
    auto chunk = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.id == citation.chunkId; });
    ASSERT_NE(chunk, chunks.end()) << citation.chunkId;
    EXPECT_NE(chunk->text.find(citation.quote), std::string::npos) << citation.quote;
    EXPECT_EQ(citation.sourceId, source.id);
    EXPECT_EQ(citation.sourceName, "长文.md");
    EXPECT_EQ(citation.page, chunk->page);
    EXPECT_EQ(citation.section, chunk->section);
  }
  // The cited chunk is the first chunk, which lies under the first chapter heading.
  EXPECT_EQ(card.citations[0].chunkId, chunks[0].id);
  EXPECT_EQ(card.citations[0].section, std::optional<std::string>("第1章"));

  // The saved catalog holds exactly the returned card, field for field.
  ASSERT_EQ(catalog().cards.size(), 1u);
  EXPECT_EQ(catalog().cards[0], card);
}

TEST_F(KnowledgeCardsTest, ModelFailuresSaveNothingAndMakeNoLocalCard) {
  using Twist = QuotingModel::Twist;
  // Makes a twist that overwrites one citation field with a fixed value on every call.
  auto set = [](const char* key, std::string value) {
    return Twist([key, value](bool, Json& citation, const Json&, const auto&) { citation[key] = value; });
  };
  struct Case {
    const char* name;
    std::string provider;
    std::optional<testing_support::FakeHttpService::Answer> fixed;  // else the quoting model with the twist
    Twist twist;
    std::string expected;  // the error, or its start when it ends in ": "
    size_t calls = 1;      // model calls before the failure
  } cases[] = {
      {"engine error", "ollama", testing_support::FakeHttpService::Answer{500, "{}", {}}, {}, "Ollama 请求失败: "},
      {"engine error in auto mode", "auto", testing_support::FakeHttpService::Answer{500, "{}", {}}, {},
       "启动 Quorvane Harness 分析失败；Ollama 请求失败: "},
      {"answer without JSON", "ollama", ollama_reply("我无法完成。"), {}, "模型结果缺少 JSON"},
      {"empty draft", "ollama", ollama_reply("{}"), {}, "解析模型结构化结果失败: missing field `title`"},
      {"quote changed by one character", "ollama", std::nullopt,
       [](bool, Json& citation, const Json&, const auto&) {
         auto quote = citation["quote"].get<std::string>();
         // Keeps the first 19 characters and appends a different one, so the quote no longer
         // appears in its chunk.
         citation["quote"] = scalars(quote, 0, 19) + "错";
       },
       kUnmatched},
      {"chunk id that does not exist", "ollama", std::nullopt, set("chunkId", "0123456789abcdef-v2-9999"), kUnmatched},
      {"quote from a neighbour under the wrong id", "ollama", std::nullopt,
       [](bool merge, Json& citation, const Json& material, const auto&) {
         // On first-pass calls only, takes 20 real characters at offset 900 of the next material
         // entry. The assertion before the loop checks that these characters are absent from the
         // first chunk.
         if (!merge) citation["quote"] = scalars(material[1]["quote"].get<std::string>(), 900, 20);
       },
       kUnmatched},
      {"merge quoting the chunk afresh instead of a verified quote", "ollama", std::nullopt,
       [](bool merge, Json& citation, const Json&, const auto& seen) {
         // Only merge calls re-quote, taking raw chunk text the model saw. The failure therefore
         // comes after two group calls and one merge, three calls in all.
         if (merge) citation["quote"] = scalars(seen.at(citation["chunkId"].get<std::string>()), 300, 20);
       },
       kUnmatched, 3},
  };
  auto library = new_library();
  auto source = import_one(library, "长文.md", long_source(2, 300));  // two groups and a merge
  const auto chunks = chunks_of(source);
  ASSERT_GE(chunks.size(), 2u);
  // The twists' quotes are real text of the source, only not where they are claimed.
  ASSERT_EQ(chunks[0].text.find(scalars(chunks[1].text, 900, 20)), std::string::npos);

  for (const auto& c : cases) {
    // Each case gets its own HTTP fake and settings file, so answers and call counts never carry
    // over between cases.
    testing_support::FakeHttpService ollama;
    if (c.fixed) ollama.answer("POST", "/api/chat", *c.fixed);
    else {
      auto model = std::make_shared<QuotingModel>(c.twist);
      ollama.respond("POST", "/api/chat", [model](const auto& request) { return (*model)(request); });
    }
    knowledge_ai::KnowledgeAiSettings settings;
    settings.provider = c.provider;
    settings.ollama_origin = ollama.origin();
    settings.ollama_model = kTestModel;
    std::ofstream(root() / "settings.json") << support::dump_json(knowledge_ai::to_json(settings));
    // The catalog's raw bytes are captured to show that a failure leaves the file unchanged.
    const std::string before = catalog_bytes();

    auto cards = generate_knowledge_card(app_, source.id);
    ASSERT_FALSE(cards) << c.name;
    // An expected text ending in ": " is matched as a prefix, because the detail after it comes
    // from the failing service.
    if (c.expected.ends_with(": ")) EXPECT_TRUE(cards.error().starts_with(c.expected)) << c.name << ": " << cards.error();
    else EXPECT_EQ(cards.error(), c.expected) << c.name;
    EXPECT_EQ(ollama.count("/api/chat"), c.calls) << c.name;
    EXPECT_EQ(catalog_bytes(), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root() / "catalog.json.tmp")) << c.name;
  }
  EXPECT_TRUE(catalog().cards.empty());
}

TEST_F(KnowledgeCardsTest, SourcesThatCannotHaveACard) {
  use_engine("local");
  auto library = new_library();
  set_ocr_mode("off");
  auto scan = import_one(library, "scan.png", "not really an image");
  // With OCR off, the image import is kept as a failed source, so it has an id but no extracted
  // text.
  ASSERT_EQ(scan.status, "failed");  // the refused OCR mode
  auto notes = import_one(library, "notes.md", "正文");
  // Deleting the extracted text makes reading it fail, with a detail after the expected prefix.
  std::filesystem::remove(root() / *notes.contentRelPath);
  struct Case {
    const char* name;
    std::string source_id;
    std::string expected;
  } cases[] = {
      {"bad id", "../x", "知识库项目 ID 无效"},
      {"unknown source", "0123456789abcdef0123456789abcdef", "知识来源不存在"},
      {"text never extracted", scan.id, "需要先完成文字识别，才能生成卡片"},
      {"text file gone", notes.id, "读取来源文本失败: "},
  };
  // None of the refusals may write the catalog.
  const std::string before = catalog_bytes();
  for (const auto& c : cases) {
    auto cards = generate_knowledge_card(app_, c.source_id);
    ASSERT_FALSE(cards) << c.name;
    EXPECT_TRUE(cards.error().starts_with(c.expected)) << c.name << ": " << cards.error();
  }
  EXPECT_EQ(catalog_bytes(), before);
}

TEST_F(KnowledgeCardsTest, TheBusyLockIsHeldThroughTheModelCall) {
  use_engine("ollama");
  serve_model();
  auto library = new_library();
  auto first = import_one(library, "a.md", long_source(1, 20));
  auto second = import_one(library, "b.md", long_source(1, 30));
  {
    // While the test thread holds the jobs lock, generation refuses at once.
    auto held = try_lock_knowledge_jobs();
    ASSERT_TRUE(held);
    EXPECT_EQ(generate_knowledge_card(app_, first.id).error(), kKnowledgeBusyText);
  }

  // hold keeps /api/chat requests unanswered until release_all, so the job thread stays inside the
  // model call.
  ollama_.hold("POST", "/api/chat");
  support::Result<std::vector<KnowledgeCard>> generated = support::fail("not run");
  std::thread job([&] { generated = generate_knowledge_card(app_, first.id); });
  // Once the first request arrives, the job is inside the model call and holds the lock.
  ASSERT_TRUE(ollama_.wait_for_requests("/api/chat", 1));

  EXPECT_EQ(generate_knowledge_card(app_, second.id).error(), kKnowledgeBusyText);
  EXPECT_EQ(remove_knowledge_card(app_, "0123456789abcdef0123456789abcdef").error(), kKnowledgeBusyText);
  EXPECT_EQ(import_sources(app_, library, {user_file("c.md", "正文")}).error(), kKnowledgeBusyText);
  EXPECT_EQ(list_library_cards(app_, library)->size(), 0u);  // reading takes no lock

  ollama_.release_all();
  // generated is written by the job thread and read only after join.
  job.join();
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->size(), 1u);
  EXPECT_EQ(ollama_.count("/api/chat"), 1u);
  EXPECT_TRUE(generate_knowledge_card(app_, second.id));  // the lock was given back
}

// The page takes the reply's first card as the one just made. Times are in
// seconds, so an earlier card can tie with it (or stand ahead after a clock
// change) and would otherwise come first.
TEST_F(KnowledgeCardsTest, TheNewCardLeadsTheReplyEvenWhenAnOlderOneTiesOrLeads) {
  use_engine("local");
  auto library = new_library();
  auto source = import_one(library, "a.md", fixture("method_notes.md"));
  auto first = generate_knowledge_card(app_, source.id);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);

  auto changed = catalog();
  // Moving the first card an hour ahead would put it first under a sort by time alone.
  changed.cards[0].updatedAt = support::unix_now_secs() + 3600;
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), changed));

  auto second = generate_knowledge_card(app_, source.id);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 2u);
  // The new card is second in the catalog but first in the reply, and the older card follows it.
  EXPECT_EQ((*second)[0].id, catalog().cards[1].id);
  EXPECT_EQ((*second)[1].id, (*first)[0].id);
  // Listing keeps its own order: newest update first.
  EXPECT_EQ((*list_library_cards(app_, library))[0].id, (*first)[0].id);
}

TEST_F(KnowledgeCardsTest, RemoveKeepsTheRestAsItWas) {
  use_engine("local");
  auto notes = new_library("笔记");
  auto papers = new_library("论文");
  auto a = import_one(notes, "a.md", fixture("method_notes.md"));
  auto b = import_one(notes, "b.txt", fixture("short_memo.txt"));
  auto p = import_one(papers, "p.md", "论文的正文内容，足够生成一张本地卡片。");
  // a is used twice, so the notes library gets three cards and papers gets one. Cards are appended
  // in generation order, so all[1] is b's card.
  for (const auto* source : {&a, &b, &p, &a}) ASSERT_TRUE(generate_knowledge_card(app_, source->id));
  const auto all = catalog().cards;
  ASSERT_EQ(all.size(), 4u);

  // Make the library's time differ from any card's, to see it kept.
  auto changed = catalog();
  for (auto& l : changed.libraries)
    if (l.id == notes) l.updatedAt = 42;
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), changed));

  auto left = remove_knowledge_card(app_, all[1].id);
  ASSERT_TRUE(left) << left.error();
  // The reply lists the remaining cards of the removed card's library, the same as library_cards
  // over the saved catalog.
  EXPECT_EQ(*left, library_cards(catalog(), notes));
  std::vector<std::string> ids;
  for (const auto& c : catalog().cards) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{all[0].id, all[2].id, all[3].id}));
  // The other cards keep their order and their contents.
  EXPECT_EQ(catalog().cards[1], all[2]);
  // Removing a card leaves the library's updatedAt of 42 as it was.
  EXPECT_EQ(library_updated_at(notes), 42u);
  EXPECT_EQ(catalog().sources.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(root() / "catalog.json.tmp"));

  auto from_papers = remove_knowledge_card(app_, all[2].id);
  ASSERT_TRUE(from_papers);
  EXPECT_TRUE(from_papers->empty());  // the cards of the removed card's library

  // None of the failing removals below may change the catalog file.
  const std::string before = catalog_bytes();
  struct Case {
    const char* name;
    std::string card_id;
    std::string expected;
  } cases[] = {
      {"removed already", all[1].id, "知识卡片不存在"},
      {"never existed", "0123456789abcdef0123456789abcdef", "知识卡片不存在"},
      {"bad id", "a/b", "知识库项目 ID 无效"},
      {"empty id", "", "知识库项目 ID 无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_knowledge_card(app_, c.card_id).error(), c.expected) << c.name;
  {
    auto held = try_lock_knowledge_jobs();
    // With the lock held, even a valid removal is refused.
    EXPECT_EQ(remove_knowledge_card(app_, all[0].id).error(), kKnowledgeBusyText);
  }
  EXPECT_EQ(catalog_bytes(), before);
}

}  // namespace
}  // namespace knowledge
