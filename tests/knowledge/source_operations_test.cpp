/*
 * Exercises the knowledge operations on sources and libraries: reading a source's text, finding
 * its PDF preview path, reprocessing, removing, and creating, listing and deleting libraries. Each
 * test builds its state through the KnowledgeAppTest helpers: new_library, import_ok and
 * user_file. It then asserts on both the returned value and the catalog read back from disk.
 * Several tests edit the catalog with save_catalog to stage records that an import would not
 * produce. Afterwards they check that an operation changes only what it should. The knowledge job
 * lock from try_lock_knowledge_jobs is shared by all changing operations, and tests hold it or
 * break it to check the refusals.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "knowledge/library_sources.h"
#include "knowledge/source_names.h"
#include "knowledge/source_operations.h"
#include "knowledge/knowledge_app_fixture.h"
#include "knowledge_parsing/source_text.h"
#include "platform/api/asset_path.h"
#include "platform/api/quitting.h"
#include "knowledge_parsing/render_fixture.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

class SourceOperationsTest : public KnowledgeAppTest {
 protected:
  // Builds a minimal ready card for catalog edits. Title mirrors id, so later checks tell cards
  // apart by id alone.
  KnowledgeCard card_for(const std::string& library, std::optional<std::string> source, const std::string& id) {
    KnowledgeCard card;
    card.id = id;
    card.libraryId = library;
    card.sourceId = std::move(source);
    card.title = id;
    card.status = "ready";
    return card;
  }
};

TEST_F(SourceOperationsTest, ReadAndPreviewPath) {
  auto library = new_library();
  auto pdf_path = (user_dir() / "layer.pdf").string();
  // A text layer on an unscanned page lets the PDF import as ready with one page, unlike scan.png,
  // which gets no local text.
  testing_support::write_pdf(pdf_path, {"Embedded text layer of a small test document, long enough to keep."},
                             /*scanned=*/false);
  auto result = import_ok(library, {user_file("notes.md", "# 标题\n正文"), user_file("scan.png", "x"),
                                    user_file("report.docx", "not a zip"), pdf_path});
  const auto* notes = by_name(result.sources, "notes.md");
  const auto* scan = by_name(result.sources, "scan.png");
  const auto* docx = by_name(result.sources, "report.docx");
  const auto* pdf = by_name(result.sources, "layer.pdf");
  // by_name returns null when no source has that file name, so the dereferences below are guarded
  // here.
  ASSERT_TRUE(notes && scan && docx && pdf);
  EXPECT_EQ(pdf->status, "ready");
  EXPECT_EQ(pdf->pageCount, 1u);

  EXPECT_EQ(read_source_text(app_, notes->id).value(), "# 标题\n正文");
  EXPECT_EQ(read_source_text(app_, scan->id).error(), "该文件尚未完成本地文字识别");
  // A malformed id is refused before any lookup, while a well-formed 32-character id that matches
  // nothing gets the missing-source error.
  EXPECT_EQ(read_source_text(app_, "bad/id").error(), "知识库项目 ID 无效");
  EXPECT_EQ(read_source_text(app_, "0123456789abcdef0123456789abcdef").error(), "知识来源不存在");

  // The preview path is the store root joined with the recorded storageRelPath. Only PDF sources
  // get one.
  EXPECT_EQ(source_preview_path(app_, pdf->id).value(), (root() / pdf->storageRelPath).string());
  EXPECT_EQ(source_preview_path(app_, docx->id).error(), "当前仅支持 PDF 原文预览");

  fs::remove(root() / *notes->contentRelPath);
  // The failure carries the operating system's message, so only its prefix is pinned.
  EXPECT_TRUE(read_source_text(app_, notes->id).error().starts_with("读取来源文本失败: No such file")) ;
  fs::remove(root() / pdf->storageRelPath);
  EXPECT_EQ(source_preview_path(app_, pdf->id).error(), "PDF 原文件不存在，请重新导入");

  // A recorded path that leaves the store is refused, not followed.
  auto cat = catalog();
  // Rewrites the record so its content path climbs two levels out of the store. Reading must
  // refuse it rather than open the user's file.
  for (auto& s : cat.sources)
    if (s.id == notes->id) s.contentRelPath = "../../user/notes.md";
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));
  EXPECT_EQ(read_source_text(app_, notes->id).error(), kUnsafeStorePath);
}

TEST_F(SourceOperationsTest, APreviewPathOfAnUpperCasePdfIsOneTheFileSchemeServes) {
  auto library = new_library();
  // With spaces, parentheses and an upper-case extension, the stored name ends
  // "-报告_2024__final_.PDF": each space and parenthesis becomes an underscore, so " (" gives "__"
  // and the extension keeps its case.
  auto pdf_path = (user_dir() / "报告 2024 (final).PDF").string();
  testing_support::write_pdf(pdf_path, {"Embedded text layer of a small test document, long enough to keep."},
                             /*scanned=*/false);
  auto result = import_ok(library, {pdf_path});
  ASSERT_EQ(result.sources.size(), 1u);
  auto preview = source_preview_path(app_, result.sources[0].id);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->ends_with("-报告_2024__final_.PDF")) << *preview;
  // allowed_asset_path hands back the same path, so the file scheme's allowed area covers the
  // preview.
  EXPECT_EQ(platform::allowed_asset_path(*app_.app_data_dir(), *preview), fs::path(*preview));
}

TEST_F(SourceOperationsTest, ReprocessOfAScannedPdf) {
  auto library = new_library();
  // With OCR mode "off", the scanned page cannot be read at import, leaving a failed record to
  // reprocess.
  set_ocr_mode("off");
  auto pdf_path = (user_dir() / "scan.pdf").string();
  testing_support::write_pdf(pdf_path, {"Knowledge reprocess works"}, /*scanned=*/true);
  auto imported = import_ok(library, {pdf_path});
  ASSERT_EQ(imported.sources.size(), 1u);
  auto before = imported.sources[0];
  // The refused OCR mode is said as the import's failure.
  ASSERT_EQ(before.status, "failed");
  ASSERT_EQ(before.summary, "文本提取失败: 不支持的 OCR 处理方式");

  // Refused modes and the busy lock change nothing.
  EXPECT_EQ(reprocess_source(app_, before.id, "Paddle").error(), "不支持的 OCR 处理方式");
  {
    // While this scope holds the job lock, reprocess answers busy instead of waiting.
    auto held = try_lock_knowledge_jobs();
    ASSERT_TRUE(held);
    EXPECT_EQ(reprocess_source(app_, before.id, "vision").error(), "知识库正在处理其他任务，请完成后再试");
  }
  // Neither refusal touched the stored record.
  EXPECT_EQ(catalog().sources[0], before);

  // Whitespace around the mode is accepted.
  auto after = reprocess_source(app_, before.id, " vision ");
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), 1u);
  const auto& s = (*after)[0];
  EXPECT_EQ(s.status, "ready");
  // Reprocess keeps the record's identity, meaning creation time and stored original, and
  // refreshes status, pages, chunks, index and summary.
  EXPECT_EQ(s.createdAt, before.createdAt);
  EXPECT_EQ(s.storageRelPath, before.storageRelPath);
  EXPECT_EQ(s.pageCount, 1u);
  EXPECT_TRUE(s.processedAt.has_value());
  EXPECT_GT(s.chunkCount, 0u);
  EXPECT_TRUE(stored(s.indexRelPath));
  // The summary is derived from the newly extracted text, not kept from the failed import.
  EXPECT_EQ(s.summary, summarize_text(read_source_text(app_, s.id).value()));
  EXPECT_NE(read_source_text(app_, s.id).value().find("reprocess"), std::string::npos);
  EXPECT_EQ(catalog().sources[0], s);
}

// A reprocess that gives no text answers why. A source with text keeps it; a
// source without text records what this build says of it, as an import
// would, whatever an earlier build recorded (the last release said a file
// that is not UTF-8 "failed" and invited a retry); one waiting for OCR keeps
// waiting after a failure a retry may mend. Nothing is recorded once the app
// is quitting.
TEST_F(SourceOperationsTest, AReprocessWithoutTextRecordsWhatThisBuildSays) {
  auto library = new_library();
  set_ocr_mode("vision");
  auto blank = (user_dir() / "blank.pdf").string();
  testing_support::write_pdf(blank, {""}, /*scanned=*/true);
  testing_support::write_text_png(user_dir() / "blank.png", "");
  // Five kinds of source: a blank scanned PDF, a blank image, an unparsed Office file, a Latin-1
  // text file and a UTF-8 note.
  auto sources = import_ok(library, {blank, (user_dir() / "blank.png").string(), user_file("slides.pages", "binary"),
                                     user_file("latin.txt", "caf\xe9"), user_file("notes.md", "# 笔记")})
                     .sources;
  ASSERT_EQ(sources.size(), 5u);
  // Records as earlier builds left them: the last release's for a file that
  // is not UTF-8, and an import's under a broken OCR setting.
  auto cat = catalog();
  // Stages two records in failed states that the current import would not write, so reprocess has
  // to replace them.
  for (auto& s : cat.sources) {
    if (s.name == "latin.txt") {
      s.status = "failed";
      s.summary = "文本提取失败: 读取文本失败: stream did not contain valid UTF-8";
      s.parseMethod = "文本提取失败";
    } else if (s.name == "slides.pages") {
      s.status = "failed";
      s.summary = "文本提取失败: 不支持的 OCR 处理方式";
      s.parseMethod = "文本提取失败";
    }
  }
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));
  const auto earlier = catalog();
  // The text of a source that has one stays, whatever its file reads as now.
  const auto notes = *by_name(earlier.sources, "notes.md");
  // Overwrites the note's stored original with non-UTF-8 bytes. The reprocess below then fails to
  // read it, yet the note keeps its earlier text and ready status.
  std::ofstream(root() / notes.storageRelPath, std::ios::binary) << "caf\xe9";

  // The same constant serves as both the returned error and the recorded summary for non-UTF-8
  // files.
  const std::string not_utf8(knowledge_parsing::kNotUtf8Text);
  // One row per source: the mode passed to reprocess, the error it must return, and the status,
  // summary and parse method recorded afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::string error;
    const char* status;
    std::string summary;
    const char* method;
  } cases[] = {
      {"latin.txt", std::nullopt, not_utf8, "needs-parser", not_utf8, "尚未解析"},
      {"slides.pages", "vision", "仍然无法从该文件识别文字", "needs-parser", "等待 Office 或图片解析器", "尚未解析"},
      {"blank.pdf", "vision", "仍然无法从该文件识别文字", "needs-ocr", "没有识别到可用文字，可重试本地 OCR",
       "OCR 需要重试"},
      {"blank.png", "paddle", "PaddleOCR 高质量组件尚未安装", "needs-ocr", "没有识别到可用文字，可重试本地 OCR",
       "OCR 需要重试"},
      {"notes.md", std::nullopt, not_utf8, "ready", notes.summary, "本地文本提取"},
  };
  for (const auto& c : cases) {
    const auto before = *by_name(earlier.sources, c.name);
    // Every case fails, so each row checks the error text alongside the new record.
    EXPECT_EQ(reprocess_source(app_, before.id, c.mode).error(), c.error) << c.name;
    auto now = *by_name(catalog().sources, c.name);
    EXPECT_EQ(now.status, c.status) << c.name;
    EXPECT_EQ(now.summary, c.summary) << c.name;
    EXPECT_EQ(now.parseMethod, c.method) << c.name;
    // Only the outcome changes.
    now.status = before.status;
    now.summary = before.summary;
    now.parseMethod = before.parseMethod;
    EXPECT_EQ(now, before) << c.name;
  }
  EXPECT_TRUE(stored(notes.contentRelPath));
  // The old content file is still served after the failed reprocess.
  EXPECT_EQ(read_source_text(app_, notes.id).value(), "# 笔记");

  // While the app quits, a failure is not the file's to record.
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), earlier));
  platform::quit_begun = true;
  EXPECT_EQ(reprocess_source(app_, by_name(earlier.sources, "latin.txt")->id, std::nullopt).error(), not_utf8);
  // quit_begun is process-wide, so it is reset before later tests run.
  platform::quit_begun = false;
  EXPECT_EQ(catalog().sources, earlier.sources);
}

TEST_F(SourceOperationsTest, RemoveLeavesOtherSourcesAndCards) {
  auto library = new_library();
  auto other_library = new_library("其他");
  auto result = import_ok(library, {user_file("keep.md", "keep"), user_file("drop.md", "drop")});
  auto other = import_ok(other_library, {user_file("elsewhere.md", "x")}).sources.at(0);
  auto keep = *by_name(result.sources, "keep.md");
  auto drop = *by_name(result.sources, "drop.md");
  auto cat = catalog();
  // c1 and c4 point at drop, c2 at keep, and c3 at no source. Only c1 and c4 should go.
  cat.cards = {card_for(library, drop.id, "c1"), card_for(library, keep.id, "c2"), card_for(library, std::nullopt, "c3"),
               card_for(library, drop.id, "c4")};
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));

  // The result is the library's remaining sources, here just keep.
  auto left = remove_source(app_, drop.id);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, keep.id);
  // The store's original, content and index copies of the removed source are deleted.
  EXPECT_FALSE(stored(drop.storageRelPath));
  EXPECT_FALSE(stored(drop.contentRelPath));
  EXPECT_FALSE(stored(drop.indexRelPath));
  EXPECT_TRUE(stored(keep.storageRelPath) && stored(keep.contentRelPath) && stored(keep.indexRelPath));
  EXPECT_TRUE(fs::exists(user_dir() / "drop.md"));  // the user's own file stays
  cat = catalog();
  std::vector<std::string> cards;
  for (const auto& c : cat.cards) cards.push_back(c.id);
  // Cards of the removed source go, while a card without a source stays.
  EXPECT_EQ(cards, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(cat.sources.size(), 2u);
  // A second removal of the same id finds nothing.
  EXPECT_EQ(remove_source(app_, drop.id).error(), "知识来源不存在");

  // Files already gone are passed over.
  fs::remove_all(root() / "libraries" / library);
  auto gone = remove_source(app_, keep.id);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(catalog().sources.at(0).id, other.id);
}

TEST_F(SourceOperationsTest, BusyLockAndItsBrokenState) {
  auto library = new_library();
  auto source = import_ok(library, {user_file("a.md", "a")}).sources.at(0);
  std::string busy = "知识库正在处理其他任务，请完成后再试";
  std::string broken = "知识库任务异常，请重启客户端后重试";
  {
    auto held = try_lock_knowledge_jobs();
    ASSERT_TRUE(held);
    // Changing jobs fail at once, from any thread; reading ones go on.
    std::thread([&] {
      EXPECT_EQ(import_sources(app_, library, {}).error(), busy);
      EXPECT_EQ(remove_source(app_, source.id).error(), busy);
      EXPECT_EQ(create_library(app_, "x", "").error(), busy);
      EXPECT_EQ(delete_library(app_, library).error(), busy);
      EXPECT_TRUE(list_library_sources(app_, library));
      EXPECT_TRUE(read_source_text(app_, source.id));
      EXPECT_TRUE(list_libraries(app_));
    }).join();
  }
  // Leaving the scope released the lock normally.
  EXPECT_TRUE(create_library(app_, "free again", ""));

  // A job that ends by an exception while holding the lock breaks it for good.
  try {
    auto held = try_lock_knowledge_jobs();
    ASSERT_TRUE(held);
    throw std::runtime_error("job fault");
  } catch (const std::runtime_error&) {
  }
  // Once broken, changing operations and new lock attempts all report the broken state. Reading
  // still works and the catalog keeps its one source.
  EXPECT_EQ(import_sources(app_, library, {}).error(), broken);
  EXPECT_EQ(reprocess_source(app_, source.id, std::nullopt).error(), broken);
  EXPECT_EQ(try_lock_knowledge_jobs().error(), broken);
  EXPECT_TRUE(list_libraries(app_));
  EXPECT_EQ(catalog().sources.size(), 1u);
}

class LibraryTest : public KnowledgeAppTest {};

TEST_F(LibraryTest, CreateChecksNameAndDescription) {
  // Exactly 60 characters is accepted and 61 refused.
  std::string sixty(60, 'n');
  struct Case {
    std::string name;
    std::string description;
    std::string error;  // empty: accepted
  } cases[] = {
      {sixty, "", ""},
      {sixty + "n", "", "知识库名称不能超过 60 个字符"},
      {"   ", "", "知识库名称不能为空"},
      {"  名字  ", std::string(240, 'd'), ""},
      {"说明", std::string(238, 'd') + "   ", "知识库说明不能超过 240 个字符"},
  };
  for (const auto& c : cases) {
    auto created = create_library(app_, c.name, c.description);
    EXPECT_EQ(created ? "" : created.error(), c.error) << c.name;
  }
  auto cat = catalog();
  // The two accepted cases appended two libraries in creation order, so index 1 is the trimmed
  // name.
  ASSERT_EQ(cat.libraries.size(), 2u);
  EXPECT_EQ(cat.libraries[1].name, "名字");
  EXPECT_EQ(cat.libraries[1].storage, "local");
  EXPECT_EQ(cat.libraries[1].id.size(), 32u);
  // Creating a library writes only the catalog. Its folder waits for the first import.
  EXPECT_FALSE(fs::exists(root() / "libraries" / cat.libraries[1].id));  // made by the first import
}

TEST_F(LibraryTest, ListCountsAndOrder) {
  EXPECT_TRUE(list_libraries(app_).value().empty());
  EXPECT_EQ(library_summaries_json({}).dump(), "[]");
  auto first = new_library("first");
  auto second = new_library("second");
  // With OCR off, b.png does not become ready, so the first library counts two sources and one
  // ready.
  set_ocr_mode("off");
  import_ok(first, {user_file("a.md", "a"), user_file("b.png", "b")});
  auto cat = catalog();
  KnowledgeCard card;
  card.id = "card";
  card.libraryId = first;
  cat.cards.push_back(card);
  for (auto& l : cat.libraries) l.updatedAt = 500;  // equal times keep catalog order
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));

  auto listed = list_libraries(app_).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first);
  EXPECT_EQ(listed[0].sourceCount, 2u);
  EXPECT_EQ(listed[0].readyCount, 1u);
  // cardCount counts cards whose libraryId matches, here the one card added above.
  EXPECT_EQ(listed[0].cardCount, 1u);
  EXPECT_EQ(listed[1].sourceCount, 0u);

  auto json = library_summaries_json({listed[1]});
  std::vector<std::string> keys;
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
  // The JSON keys come out in this fixed order, and an unset vyraSpaceId serialises as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "storage", "vyraSpaceId", "createdAt",
                                            "updatedAt", "sourceCount", "cardCount", "readyCount"}));
  EXPECT_TRUE(json[0]["vyraSpaceId"].is_null());

  // A new library lists first.
  auto third = create_library(app_, "third", "").value();
  EXPECT_EQ(third[0].name, "third");
}

TEST_F(LibraryTest, DeleteRemovesEverythingOfTheLibraryOnly) {
  auto doomed = new_library("doomed");
  auto kept = new_library("kept");
  auto gone = import_ok(doomed, {user_file("a.md", "a"), user_file("b.md", "b")}).sources;
  auto stays = import_ok(kept, {user_file("c.md", "c")}).sources.at(0);
  auto cat = catalog();
  KnowledgeCard card;
  card.libraryId = doomed;
  card.id = "d";
  cat.cards.push_back(card);
  card.libraryId = kept;
  card.id = "k";
  cat.cards.push_back(card);
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));
  // One of the doomed library's stored files is removed beforehand, and delete must still succeed.
  fs::remove(root() / gone[0].storageRelPath);  // already missing files do not matter

  // A slash or an empty id is invalid, while a well-formed unknown id is reported as not existing.
  EXPECT_EQ(delete_library(app_, "a/b").error(), "知识库项目 ID 无效");
  EXPECT_EQ(delete_library(app_, "").error(), "知识库项目 ID 无效");
  EXPECT_EQ(delete_library(app_, "0123456789abcdef0123456789abcdef").error(), "知识库不存在");

  auto left = delete_library(app_, doomed);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, kept);
  // The library's folder goes along with every stored file of its sources. The other library's
  // files and the user's originals stay.
  EXPECT_FALSE(fs::exists(root() / "libraries" / doomed));
  for (const auto& s : gone) EXPECT_FALSE(stored(s.storageRelPath));
  EXPECT_TRUE(stored(stays.storageRelPath));
  EXPECT_TRUE(fs::exists(user_dir() / "a.md"));
  cat = catalog();
  ASSERT_EQ(cat.sources.size(), 1u);
  // Only the kept library's source and card remain in the catalog.
  ASSERT_EQ(cat.cards.size(), 1u);
  EXPECT_EQ(cat.cards[0].id, "k");
}

}  // namespace
}  // namespace knowledge
