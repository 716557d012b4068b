#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/library_sources.h"
#include "knowledge/search.h"
#include "knowledge/source_names.h"
#include "knowledge/store_sweep.h"
#include "knowledge/waiting_index.h"
#include "knowledge/utf8_text.h"
#include "knowledge/knowledge_app_fixture.h"
#include "knowledge_parsing/parser_pool.h"
#include "knowledge_parsing/render_fixture.h"
#include "platform/api/quitting.h"
#include "support/clock.h"
#include "support/env_var_guard.h"
#include "support/files.h"
#include "support/text_files.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

using testing_support::repeat;

TEST(SummarizeText, FoldsWhiteSpaceAndCutsAt180Characters) {
  struct Case {
    std::string text;
    std::string summary;
  } cases[] = {
      {"  第一行\n\n\t second\u3000line  ", "第一行 second line"},
      {" \n\t\u3000", "文件中没有可识别文字"},
      {"", "文件中没有可识别文字"},
      {repeat("字", 180), repeat("字", 180)},
      {repeat("字", 181), repeat("字", 180) + "…"},
      {repeat("a ", 100), repeat("a ", 90) + "…"},
      {repeat("字", 180) + " \n\t ", repeat("字", 180)},
      {repeat("字", 178) + "  b\n", repeat("字", 178) + " b"},
      {repeat("字", 179) + "  b c", repeat("字", 179) + " …"},
      {"\n" + repeat("word ", 200000), repeat("word ", 36) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_text(c.text), c.summary) << c.text;
}

TEST(StoredNames, SafeNameNameAndExtension) {
  struct Case {
    std::string file;
    std::string safe;
    std::string extension;
  } cases[] = {
      {"报告 2024 (final).PDF", "报告_2024__final_.PDF", "pdf"},
      {".profile", ".profile", ""},
      {"a.b.TXT", "a.b.TXT", "txt"},
      {"README", "README", ""},
      {"Ünïcödé-٣_x.md", "Ünïcödé-٣_x.md", "md"},
      {"semi;colon&amp.txt", "semi_colon_amp.txt", "txt"},
      {"..hidden", "..hidden", "hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_stored_name(c.file), c.safe) << c.file;
    EXPECT_EQ(source_extension(fs::path("/x") / c.file), c.extension) << c.file;
    EXPECT_EQ(source_display_name(fs::path("/x") / c.file), c.file);
  }
  EXPECT_EQ(sanitize_stored_name(""), "material");
  EXPECT_EQ(sanitize_stored_name(repeat("a", 130)), repeat("a", 120));
  EXPECT_EQ(source_display_name("/x/bad\xff.txt"), "未命名材料");
  EXPECT_EQ(source_extension("/x/bad\xff.txt"), "");
}

TEST(StoredNames, LongCjkNamesFitOneFileNameComponentWithTheirExtension) {
  for (size_t chars : {73u, 74u, 80u, 119u, 300u}) {
    std::string safe = sanitize_stored_name(repeat("报", chars) + ".pdf");
    EXPECT_LE(safe.size(), kSafeNameBytes) << chars;
    EXPECT_LE(char_count(safe), kSafeNameChars) << chars;
    EXPECT_TRUE(support::is_valid_utf8(safe)) << chars;
    EXPECT_TRUE(safe.ends_with(".pdf") || chars > 116) << chars;  // the 120-character cut comes first
    EXPECT_TRUE(safe.starts_with("报报")) << chars;
  }
  // 72 characters and ".pdf" fit as they are; one more and the name is cut.
  EXPECT_EQ(sanitize_stored_name(repeat("报", 72) + ".pdf"), repeat("报", 72) + ".pdf");
  EXPECT_EQ(sanitize_stored_name(repeat("报", 73) + ".pdf"), repeat("报", 72) + ".pdf");
}

class ImportTest : public KnowledgeAppTest {};

TEST_F(ImportTest, OutcomeTable) {
  auto library = new_library();
  set_ocr_mode("off");  // every OCR-bound file then fails its extraction
  std::vector<std::string> paths = {
      user_file("notes.txt", "第一段 知识\n\n  second   paragraph  "),
      user_file("blank.txt", " \n \n"),
      user_file("broken.txt", "ok\xff"),
      user_file("scan.PNG", "not really a picture"),
      user_file("slides.pages", "binary"),
      user_file("page.html", "<p>word</p>"),
  };
  auto result = import_ok(library, paths);

  struct Expect {
    std::string name;
    std::string status;
    std::string summary;
    std::string method;
    uint64_t chars;
    bool text;
  } table[] = {
      {"notes.txt", "ready", "第一段 知识 second paragraph", "本地文本提取", 30, true},
      {"blank.txt", "ready", "文件中没有可识别文字", "本地文本提取", 4, true},
      // A file no retry can read says why and waits for a parser; a failed
      // extraction is said as itself, not as a file without text.
      {"broken.txt", "needs-parser", "文件不是 UTF-8 编码的文本，无法提取文字", "尚未解析", 0, false},
      {"scan.PNG", "failed", "文本提取失败: 不支持的 OCR 处理方式", "文本提取失败", 0, false},
      {"slides.pages", "failed", "文本提取失败: 不支持的 OCR 处理方式", "文本提取失败", 0, false},
      {"page.html", "ready", "word", "本地文本提取", 6, true},
  };
  ASSERT_EQ(result.sources.size(), std::size(table));
  for (const auto& e : table) {
    const auto* s = by_name(result.sources, e.name);
    ASSERT_TRUE(s) << e.name;
    EXPECT_EQ(s->status, e.status) << e.name;
    EXPECT_EQ(s->summary, e.summary) << e.name;
    EXPECT_EQ(s->parseMethod, e.method) << e.name;
    EXPECT_EQ(s->charCount, e.chars) << e.name;
    EXPECT_EQ(s->pageCount, std::nullopt) << e.name;
    EXPECT_EQ(s->libraryId, library);
    EXPECT_TRUE(stored(s->storageRelPath)) << e.name;
    EXPECT_EQ(s->storageRelPath, fmt::format("libraries/{}/files/{}-{}", library, s->id, e.name));
    EXPECT_EQ(s->sourcePath, fs::canonical(user_dir() / e.name).string());
    EXPECT_EQ(stored(s->contentRelPath), e.text) << e.name;
    EXPECT_EQ(stored(s->indexRelPath), e.text) << e.name;
    EXPECT_EQ(s->processedAt.has_value(), e.text) << e.name;
    if (e.text) {
      EXPECT_EQ(*s->contentRelPath, fmt::format("libraries/{}/content/{}.txt", library, s->id));
    }
  }
  EXPECT_EQ(by_name(result.sources, "blank.txt")->chunkCount, 0u);
  EXPECT_GT(by_name(result.sources, "notes.txt")->chunkCount, 0u);

  ASSERT_EQ(result.warnings.size(), 3u);
  EXPECT_EQ(result.warnings[0], "broken.txt 已保存，但文本提取失败: 文件不是 UTF-8 编码的文本，无法提取文字");
  EXPECT_EQ(result.warnings[1], "scan.PNG 已保存，但文本提取失败: 不支持的 OCR 处理方式");
  EXPECT_EQ(result.warnings[2], "slides.pages 已保存，但文本提取失败: 不支持的 OCR 处理方式");

  // With a mode that runs, a file no engine reads waits for a parser, and
  // a blank image or scan, in which OCR found nothing, waits for OCR.
  set_ocr_mode("vision");
  testing_support::write_text_png(user_dir() / "blank.png", "");
  testing_support::write_pdf(user_dir() / "blank-scan.pdf", {""}, /*scanned=*/true);
  auto nothing = import_ok(library, {user_file("keynote.pages", "binary"), (user_dir() / "blank.png").string(),
                                     (user_dir() / "blank-scan.pdf").string()});
  EXPECT_TRUE(nothing.warnings.empty()) << nothing.warnings[0];
  struct Waiting {
    const char* name;
    const char* status;
    const char* summary;
    const char* method;
  } waiting[] = {
      {"keynote.pages", "needs-parser", "等待 Office 或图片解析器", "尚未解析"},
      {"blank.png", "needs-ocr", "没有识别到可用文字，可重试本地 OCR", "OCR 需要重试"},
      {"blank-scan.pdf", "needs-ocr", "没有识别到可用文字，可重试本地 OCR", "OCR 需要重试"},
  };
  for (const auto& w : waiting) {
    const auto* s = by_name(nothing.sources, w.name);
    ASSERT_TRUE(s) << w.name;
    EXPECT_EQ(s->status, w.status) << w.name;
    EXPECT_EQ(s->summary, w.summary) << w.name;
    EXPECT_EQ(s->parseMethod, w.method) << w.name;
    EXPECT_FALSE(s->contentRelPath) << w.name;
  }

  // The user's files are only read.
  std::ifstream original(paths[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(original), {}), "第一段 知识\n\n  second   paragraph  ");
  // The reply is what the saved catalog holds.
  EXPECT_EQ(catalog().sources.size(), std::size(table) + std::size(waiting));
}

TEST_F(ImportTest, OnlyTheFirstFiftyPathsCountAndAFolderUsesOneOfThem) {
  auto library = new_library();
  std::vector<std::string> paths;
  fs::create_directories(user_dir() / "folder");
  paths.push_back((user_dir() / "folder").string());
  for (int i = 1; i < 50; ++i) paths.push_back(user_file(fmt::format("f{:02}.md", i), fmt::format("file {}", i)));
  for (int i = 50; i < 60; ++i) paths.push_back((user_dir() / fmt::format("missing{}.md", i)).string());

  auto result = import_ok(library, paths);
  EXPECT_EQ(result.sources.size(), 49u);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0], "已跳过非文件项目: " + fs::canonical(user_dir() / "folder").string());
  EXPECT_EQ(catalog().sources.size(), 49u);
  // Imported in one second, listed in import order: enough ties that an
  // unstable sort would shuffle them.
  auto cat = catalog();
  for (auto& s : cat.sources) s.createdAt = 1'700'000'000;
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));
  auto listed = list_library_sources(app_, library);
  ASSERT_TRUE(listed);
  std::vector<std::string> names, expected;
  for (const auto& s : *listed) names.push_back(s.name);
  for (int i = 1; i < 50; ++i) expected.push_back(fmt::format("f{:02}.md", i));
  EXPECT_EQ(names, expected);
}

TEST_F(ImportTest, PathsThatAreNotRegularFilesAreSkippedWithTheirWarnings) {
  auto library = new_library();
  auto fifo = user_dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(user_dir() / "target.txt", user_dir() / "link.txt");
  user_file("target.txt", "through a link");
  std::string missing = "relative/../nowhere.txt";

  auto result = import_ok(library, {missing, "/dev/null", fifo.string(), (user_dir() / "link.txt").string(),
                                    std::string("bad\0name", 8)});
  ASSERT_EQ(result.warnings.size(), 4u);
  EXPECT_EQ(result.warnings[0], "无法读取 relative/../nowhere.txt: No such file or directory (os error 2)");
  EXPECT_EQ(result.warnings[1], "已跳过非文件项目: /dev/null");
  EXPECT_EQ(result.warnings[2], "已跳过非文件项目: " + fs::canonical(fifo).string());
  EXPECT_TRUE(result.warnings[3].starts_with("无法读取 bad")) << result.warnings[3];
  ASSERT_EQ(result.sources.size(), 1u);
  // A link is recorded by what it leads to.
  EXPECT_EQ(result.sources[0].name, "target.txt");
  EXPECT_EQ(result.sources[0].sourcePath, fs::canonical(user_dir() / "target.txt").string());
}

TEST_F(ImportTest, SizeLimitIsInclusive) {
  auto library = new_library();
  auto make_sparse = [&](const std::string& name, off_t size) {
    auto path = user_dir() / name;
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path.string();
  };
  auto at_limit = make_sparse("at-limit.md", static_cast<off_t>(kMaxImportBytes));
  auto over = make_sparse("over.md", static_cast<off_t>(kMaxImportBytes + 1));

  auto result = import_ok(library, {at_limit, over});
  ASSERT_EQ(result.sources.size(), 1u);
  EXPECT_EQ(result.sources[0].name, "at-limit.md");
  EXPECT_EQ(result.sources[0].sizeBytes, kMaxImportBytes);
  // Past the text limit: kept, waiting for a parser, saying that limit.
  const std::string limit = "文本文件超过 12 MB 上限，无法提取文字";
  EXPECT_EQ(result.sources[0].status, "needs-parser");
  EXPECT_EQ(result.sources[0].summary, limit);
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"at-limit.md 已保存，但文本提取失败: " + limit, over + " 超过 100 MB，已跳过"}));
}

TEST_F(ImportTest, NamesAreStoredSafelyAndWithinTheFileNameLimit) {
  auto library = new_library();
  std::string cjk = repeat("报", 80) + ".txt";  // 244 bytes: a legal name, too long with the id in front
  auto result = import_ok(library, {user_file("报告 2024 (final).PDF", "%PDF-broken"), user_file(cjk, "长名字")});
  EXPECT_TRUE(result.warnings.size() <= 1u);  // the broken PDF may or may not find an OCR engine
  const auto* pdf = by_name(result.sources, "报告 2024 (final).PDF");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->extension, "pdf");
  EXPECT_EQ(pdf->storageRelPath, fmt::format("libraries/{}/files/{}-报告_2024__final_.PDF", library, pdf->id));
  // An OCR engine that fails on it says so; none that finds nothing leaves it to OCR.
  EXPECT_EQ(pdf->status, result.warnings.empty() ? "needs-ocr" : "failed");
  const auto* longer = by_name(result.sources, cjk);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->status, "ready");
  EXPECT_TRUE(stored(longer->storageRelPath));
  EXPECT_LE(fs::path(longer->storageRelPath).filename().native().size(), 255u);
  EXPECT_TRUE(longer->storageRelPath.ends_with(".txt"));
}

TEST_F(ImportTest, SameFileTwiceAndEmptyPathList) {
  auto library = new_library();
  auto path = user_file("same.md", "twice");
  auto result = import_ok(library, {path, path});
  ASSERT_EQ(result.sources.size(), 2u);
  EXPECT_NE(result.sources[0].id, result.sources[1].id);
  EXPECT_NE(result.sources[0].storageRelPath, result.sources[1].storageRelPath);

  fs::remove(root() / "catalog.json");
  ASSERT_FALSE(fs::exists(root() / "catalog.json"));
  EXPECT_EQ(import_sources(app_, library, {}).error(), "知识库不存在");
  new_library("again");
  // An old time stamp, so that the one the import sets shows.
  auto aged = catalog();
  aged.libraries[0].updatedAt = 100;
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), aged));
  struct stat saved {};
  ASSERT_EQ(::stat((root() / "catalog.json").c_str(), &saved), 0);
  auto started = support::unix_now_secs();

  auto empty = import_ok(aged.libraries[0].id, {});
  EXPECT_TRUE(empty.sources.empty());
  EXPECT_TRUE(empty.warnings.empty());
  EXPECT_GE(catalog().libraries[0].updatedAt, started);
  // The catalog was written again: a new file took the old one's place.
  struct stat rewritten {};
  ASSERT_EQ(::stat((root() / "catalog.json").c_str(), &rewritten), 0);
  EXPECT_NE(rewritten.st_ino, saved.st_ino);
}

TEST_F(ImportTest, LibrariesMovedToAnotherDiskWorkThroughTheirLinkAndLinksInsideStayRefused) {
  auto library = new_library();
  auto disk = dir_ / "other-disk";
  fs::create_directories(disk);
  fs::rename(root() / "libraries", disk / "libraries");
  fs::create_directory_symlink(disk / "libraries", root() / "libraries");

  auto result = import_ok(library, {user_file("a.md", "# 标题\n正文")});
  EXPECT_TRUE(result.warnings.empty()) << result.warnings[0];
  ASSERT_EQ(result.sources.size(), 1u);
  const auto& source = result.sources[0];
  EXPECT_EQ(source.status, "ready");
  for (const auto& relative : {source.storageRelPath, *source.contentRelPath, *source.indexRelPath})
    EXPECT_TRUE(fs::is_regular_file(disk / relative)) << relative;
  // The sweep reaches through it as well.
  auto leftover = disk / "libraries" / library / "content" / "deadbeefdeadbeefdeadbeefdeadbeef.txt";
  std::ofstream(leftover) << "left";
  EXPECT_EQ(import_ok(library, {user_file("b.md", "b")}).sources.size(), 2u);
  EXPECT_FALSE(fs::exists(leftover));

  // A library's own folder that is a link leads out of the store: refused.
  auto planted = new_library("planted");
  auto elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(disk / "libraries" / planted);
  fs::create_directory_symlink(elsewhere, disk / "libraries" / planted);
  auto refused = import_sources(app_, planted, {user_file("c.md", "c")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("创建来源目录失败: ")) << refused.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ImportTest, LibraryChecksComeAfterTheLock) {
  EXPECT_EQ(import_sources(app_, "no/such", {}).error(), "知识库项目 ID 无效");
  EXPECT_EQ(import_sources(app_, "0123456789abcdef0123456789abcdef", {}).error(), "知识库不存在");
  auto held = try_lock_knowledge_jobs();
  ASSERT_TRUE(held);
  EXPECT_EQ(import_sources(app_, "no/such", {}).error(), "知识库正在处理其他任务，请完成后再试");
}

TEST_F(ImportTest, ListedNewestFirstWithTiesInCatalogOrder) {
  auto library = new_library();
  auto result = import_ok(library, {user_file("a.md", "a"), user_file("b.md", "b"), user_file("c.md", "c")});
  // Age the first one: it moves to the end, the other two keep their order.
  auto cat = catalog();
  for (auto& s : cat.sources) s.createdAt = s.name == "a.md" ? 100 : 200;
  ASSERT_TRUE(save_catalog(KnowledgeStore(root()), cat));
  auto listed = list_library_sources(app_, library);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.md", "c.md", "a.md"}));
  EXPECT_EQ(list_library_sources(app_, "a/b").error(), "知识库项目 ID 无效");
  EXPECT_EQ(list_library_sources(app_, "ffff").error(), "知识库不存在");
}

// Stands for a disk that fills between a source's text and its index: no
// file of this process may grow past `bytes` meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, old_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_signal_{};
  bool ok_ = false;
};

// A source whose chunk index cannot be written is never "ready" without it:
// it says so, and is indexed once there is room, at the next start or the
// next import.
TEST_F(ImportTest, ASourceWhoseIndexCannotBeWrittenWaitsForItsIndex) {
  auto library = new_library();
  std::string text;
  while (text.size() < 200 * 1024) text += "知识库里的一行文字，用来填满检索索引。\n";
  auto waiting_import = [&](const std::string& name) {
    FileSizeLimit limit(text.size() + 4096);  // the copy and the text fit, the index does not
    EXPECT_TRUE(limit.ok());
    return import_ok(library, {user_file(name, text)});
  };
  auto expect_waiting = [&](const ImportResult& result, const std::string& name) {
    const auto* s = by_name(result.sources, name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->status, "needs-index") << name;
    EXPECT_TRUE(s->summary.starts_with(kNeedsIndexSummaryPrefix)) << s->summary;
    EXPECT_NE(s->summary.find(support::os_error_text(EFBIG)), std::string::npos) << s->summary;
    EXPECT_TRUE(stored(s->contentRelPath)) << name;
    EXPECT_EQ(s->indexRelPath, std::nullopt) << name;
    EXPECT_EQ(s->chunkCount, 0u) << name;
    EXPECT_EQ(s->processedAt, std::nullopt) << name;
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_TRUE(result.warnings.back().starts_with(name + " 已识别，但建立检索索引失败: ")) << result.warnings.back();
  };
  auto expect_ready = [&](const std::string& name) {
    auto cat = catalog();
    const auto* s = by_name(cat.sources, name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->status, "ready") << name;
    EXPECT_EQ(s->summary, summarize_text(text)) << name;
    EXPECT_TRUE(stored(s->indexRelPath)) << name;
    EXPECT_GT(s->chunkCount, 0u) << name;
    EXPECT_TRUE(s->processedAt.has_value()) << name;
  };

  expect_waiting(waiting_import("first.md"), "first.md");
  auto unsearched = search_knowledge(KnowledgeStore(root()), library, "检索索引", 8);
  ASSERT_TRUE(unsearched) << unsearched.error();
  EXPECT_TRUE(unsearched->empty());
  // Room again: the start indexes it.
  tidy_knowledge_store_at_start(app_);
  expect_ready("first.md");
  auto found = search_knowledge(KnowledgeStore(root()), library, "检索索引", 8);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->empty());

  // Or the next import does.
  expect_waiting(waiting_import("second.md"), "second.md");
  import_ok(library, {user_file("small.md", "小文件")});
  expect_ready("second.md");
}

// A typed report with a scanned page bound in: the scan is recognised and
// found by search; without an OCR engine the typed pages are kept and the
// scanned page is named in a warning.
TEST_F(ImportTest, ScannedPageInsideATextPdfIsSearchable) {
  auto library = new_library();
  auto pdf = user_dir() / "minutes.pdf";
  testing_support::write_pages_pdf(pdf, {{"The committee met on Monday and approved the budget for the new library wing."},
                                         {"Scanned letter grants harbour permits", true}});
  auto result = import_ok(library, {pdf.string()});
  EXPECT_TRUE(result.warnings.empty()) << result.warnings[0];
  ASSERT_EQ(result.sources.size(), 1u);
  EXPECT_EQ(result.sources[0].status, "ready");
  EXPECT_EQ(result.sources[0].parseMethod, "PDF 内嵌文字");
  EXPECT_EQ(result.sources[0].pageCount, 2u);
  auto hits = search_knowledge(KnowledgeStore(root()), library, "harbour permits", 8);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->at(0).page, 2u);
  EXPECT_NE(hits->at(0).text.find("grants harbour permits"), std::string::npos) << hits->at(0).text;

  auto none = dir_ / "no-data";
  fs::create_directories(none);
  testing_support::EnvVarGuard prefix("TESSDATA_PREFIX", none.string());
  auto kept = import_ok(library, {pdf.string()});
  ASSERT_EQ(kept.warnings.size(), 1u);
  EXPECT_EQ(kept.warnings[0],
            "minutes.pdf 已识别，但第 2 页没有文字层，本地 OCR 未能识别: Tesseract 无法加载 chi_sim+eng 语言数据");
  const auto& latest = kept.sources[0];
  EXPECT_EQ(latest.status, "ready");
  auto budget = search_knowledge(KnowledgeStore(root()), library, "budget", 8);
  ASSERT_TRUE(budget) << budget.error();
  ASSERT_EQ(budget->size(), 2u);  // the typed page of both imports
}

// The app's quit cuts an import short: nothing of it is recorded or left in
// the store, no file is blamed for the extraction the quit ended, and the
// same files import afterwards. Here the worker sends the signal the app's
// handler answers, then dies of it, as a terminal's Ctrl-C did to a worker
// in the app's own group.
TEST_F(ImportTest, AnImportTheQuitCutsShortRecordsNothingAndBlamesNoFile) {
  auto library = new_library();
  std::vector<std::string> paths = {user_file("notes.md", "# 笔记\n已读完。"), user_file("report.docx", "x"),
                                    user_file("later.md", "# 之后")};
  auto worker = dir_ / "worker.sh";
  testing_support::write_text(worker, "#!/bin/sh\nkill -USR1 $PPID\nsleep 0.3\nkill -INT $$\nexit 9\n");
  fs::permissions(worker, fs::perms::owner_all);
  struct sigaction quit {}, previous {};
  quit.sa_handler = [](int) { platform::mark_quit_begun(); };
  ASSERT_EQ(::sigaction(SIGUSR1, &quit, &previous), 0);
  knowledge_parsing::end_idle_parsers();
  {
    testing_support::EnvVarGuard program("TAVO_PARSER_BIN", worker.string());
    auto cut = import_sources(app_, library, paths);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), kImportStoppedByQuitText);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
  platform::quit_begun = false;
  knowledge_parsing::end_idle_parsers();

  EXPECT_TRUE(catalog().sources.empty());
  for (const char* folder : {"files", "content", "index"})
    EXPECT_TRUE(fs::is_empty(root() / "libraries" / library / folder)) << folder;

  auto again = import_ok(library, paths);
  EXPECT_EQ(again.sources.size(), 3u);
  EXPECT_EQ(by_name(again.sources, "notes.md")->status, "ready");
}

}  // namespace
}  // namespace knowledge
