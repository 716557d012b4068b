/*
 * Tests parse_source_file end to end through a fixture whose fake app keeps its data in a
 * temporary directory. Each test writes a source file, and some also write an OCR setting, install
 * a stub PaddleOCR runtime or hide Tesseract's language data. They then check the outcome: an
 * error string, an empty result when no engine takes the file, or a document whose text, method
 * label, page count and warnings show which path was taken. The tests check the text layer, its
 * fallbacks to OCR and the size limits.
 */
#include "knowledge_parsing/source_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string_view>

#include "knowledge_ai/ocr_runtime_fixture.h"
#include "knowledge_parsing/empty_page_ocr.h"
#include "knowledge_parsing/render_fixture.h"
#include "knowledge_parsing/zip_fixture.h"
#include "knowledge_parsing/text_layer.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using knowledge_parsing::parse_source_file;

namespace {

using testing_support::without_space;

// Drawn wrapped at a width of 495, so it spans several lines and is searched for with its white
// space removed.
constexpr const char* kReportParagraph =
    "Sales grew in every region this quarter. The northern stores opened on Sundays for the first time, the "
    "southern warehouse moved to the harbour, and the eastern team hired four new drivers. Returns fell to the "
    "lowest level in three years, and the customer survey rated delivery times better than last spring. The "
    "board asks each region to keep its Sunday hours and to report fuel costs separately from next quarter. "
    "Figures below are in millions of euros and include online orders collected in the stores.";
constexpr const char* kReportNote =
    "Store closures during the spring floods are not counted. The western region opens next year and will be "
    "reported from its first full quarter.";
// Each cell is drawn as its own text run, so the reader sees separate pieces laid out in rows and
// columns.
constexpr const char* kReportTable[4][4] = {
    {"Region", "Q1", "Q2", "Q3"},
    {"North", "12.5", "13.1", "14.0"},
    {"South", "9.8", "10.2", "11.7"},
    {"East", "15.0", "15.4", "16.2"},
};

// A one-page report: a heading, a paragraph, a 4x4 table of figures and a note.
void write_report_pdf(const std::filesystem::path& path) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(pdf);
  testing_support::draw_lines(cr, "Quarterly sales report", 50, 50, 20);
  testing_support::draw_lines(cr, kReportParagraph, 50, 90, 12, 495);
  // Cells sit 120 points apart across and 24 down: x at 50, 170, 290 and 410, y from 320 to 392,
  // between the paragraph and the note at 440.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      testing_support::draw_lines(cr, kReportTable[row][col], 50 + col * 120, 320 + row * 24, 12);
  testing_support::draw_lines(cr, kReportNote, 50, 440, 12, 495);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

}  // namespace

class SourceTextTest : public ::testing::Test {
 protected:
  // Pointing the data directory at the temporary one makes the settings and OCR runtime written
  // under dir_/knowledge the ones the parser sees.
  SourceTextTest() { app_.data_dir_ = dir_.path(); }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // Binary mode writes the bytes as given, such as the lone 0xff byte used below.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  knowledge_parsing::ParseOutcome parse(const std::filesystem::path& path, std::string ext,
                                        std::optional<std::string> mode = std::nullopt) {
    // Passes the real file size; the PDF test below calls parse_source_file with other sizes to
    // move the limit.
    return parse_source_file(app_, path, ext, std::filesystem::file_size(path), mode);
  }
  void set_ocr_setting(const std::string& mode) {
    std::filesystem::create_directories(dir_ / "knowledge");
    // The mode is pasted into the JSON unescaped, which is enough for the plain words these tests
    // use.
    std::ofstream(dir_ / "knowledge/settings.json") << R"({"ocrProvider":")" + mode + "\"}";
  }
  // A PaddleOCR runtime whose runner answers with a fixed text.
  void install_paddle_stub() {
    auto runtime = dir_ / "knowledge/ocr-runtime";
    testing_support::write_stub_python(runtime, "3.7.1");
    // The runner prints one result line naming page 1, so any PaddleOCR parse yields that fixed
    // text.
    testing_support::write_stub_runner(
        runtime, "echo 'TAVO_ZEDA_OCR_RESULT={\"ok\":true,\"pages\":[{\"page\":1,\"text\":\"from paddle runner\"}]}'\n");
  }
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

// In the entity case "&amp;lt;" ends as "<": &amp; is decoded first and the "&lt;" it leaves is
// decoded after it, while the numeric "&#38;" stays as written.
TEST_F(SourceTextTest, TextAndMarkupFiles) {
  struct Case {
    const char* name;
    std::string ext;
    std::string content;
    std::string text;
  } cases[] = {
      {"json unchanged", "json", "{\"a\": \"<b>&amp;\"}\n", "{\"a\": \"<b>&amp;\"}\n"},
      {"empty txt", "txt", "", ""},
      {"html tags leave spaces", "html", "<p>word</p>", " word "},
      {"entities decoded in order", "xml", "&amp;lt; &#38; &quot;q&quot; a&nbsp;b", "< &#38; \"q\" a b"},
      {"stray > becomes a space", "htm", "a>b", "a b"},
      {"markdown not stripped", "md", "<b>x</b>", "<b>x</b>"},
  };
  for (const auto& c : cases) {
    auto doc = parse(file("f." + c.ext, c.content), c.ext);
    ASSERT_TRUE(doc && *doc) << c.name;
    EXPECT_EQ((*doc)->text, c.text) << c.name;
    EXPECT_EQ((*doc)->method, "本地文本提取");
    // Plain text files carry no page count.
    EXPECT_FALSE((*doc)->page_count);
  }
  // A single 0xff byte is not valid UTF-8, and the failure counts as lasting.
  auto bad = parse(file("bad.txt", "\xff"), "txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "文件不是 UTF-8 编码的文本，无法提取文字");
  EXPECT_TRUE(knowledge_parsing::is_lasting_failure(bad.error()));
}

TEST_F(SourceTextTest, TextSizeLimitIsInclusive) {
  // Exactly 12 MiB is read whole; appending one byte pushes it past the limit.
  auto csv = file("big.csv", std::string(12u << 20, 'a'));
  auto read = parse(csv, "csv");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text.size(), 12u << 20);
  std::ofstream(csv, std::ios::app) << "a";
  // Said as the limit, which no retry changes.
  auto skipped = parse(csv, "csv");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "文本文件超过 12 MB 上限，无法提取文字");
  EXPECT_TRUE(knowledge_parsing::is_lasting_failure(skipped.error()));
}

TEST_F(SourceTextTest, OfficeGoesToTheOfficeReader) {
  auto path = dir_ / "d.docx";
  // A minimal DOCX holding only the document part goes to the Office reader; rewritten without
  // that part, the same file fails with an error naming it.
  testing_support::write_zip(path, {{"word/document.xml", testing_support::docx_body("<w:p><w:t>doc text</w:t></w:p>")}});
  auto doc = parse(path, "docx");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->method, "DOCX 本地结构化解析");
  testing_support::write_zip(path, {{"x", "y"}});
  EXPECT_TRUE(parse(path, "docx").error().starts_with("文档缺少 word/document.xml"));
}

// A ZIP has no engine at all, so an accepted mode gives an empty result while a rejected one gives
// an error. The rejections therefore show that the mode is judged before the type.
TEST_F(SourceTextTest, OcrModeIsCheckedBeforeTheFileType) {
  auto zip = file("a.zip", "PK");
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> override_mode;
    bool accepted;
  } cases[] = {
      {"override with blanks", std::nullopt, " vision ", true},
      {"capital P", std::nullopt, "Paddle", false},
      {"empty override", std::nullopt, "", false},
      {"broken setting", "tesseract", std::nullopt, false},
      {"default setting", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Removed each round so a setting from an earlier case cannot leak into the next.
    std::filesystem::remove(dir_ / "knowledge/settings.json");
    if (c.setting) set_ocr_setting(*c.setting);
    // " vision " is accepted, so blanks around an override are dropped; "Paddle" is refused, so
    // case matters.
    auto outcome = parse(zip, "zip", c.override_mode);
    if (c.accepted) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_FALSE(*outcome) << c.name << ": no engine handles a ZIP archive";
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), "不支持的 OCR 处理方式") << c.name;
    }
  }
}

TEST_F(SourceTextTest, PdfTextLayerAndItsFallbacks) {
  auto text_pdf = dir_ / "text.pdf";
  testing_support::write_pdf(text_pdf, {"Page one: Hello PDF world.\n第一页：你好，世界。", "Page two text."}, false);
  auto doc = parse(text_pdf, "pdf");
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error());
  EXPECT_EQ((*doc)->method, "PDF 内嵌文字");
  EXPECT_EQ((*doc)->page_count, 2u);
  // The text opens with two blank lines and then the first page's marker.
  EXPECT_TRUE((*doc)->text.starts_with("\n\n--- 第 1 页 ---\n\nPage one: Hello PDF world.")) << (*doc)->text;

  // The size the caller measured decides: over 40 MiB goes straight to OCR.
  auto at_limit = parse_source_file(app_, text_pdf, "pdf", 40u << 20, std::nullopt);
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->method, "PDF 内嵌文字");
  auto over = parse_source_file(app_, text_pdf, "pdf", (40u << 20) + 1, std::nullopt);
  ASSERT_TRUE(over && *over) << (over ? "" : over.error());
  EXPECT_EQ((*over)->method, "poppler + Tesseract 本地 OCR");

  // Scanned pages: the markers alone never count as a text layer.
  auto scan = dir_ / "scan.pdf";
  // Four scanned pages, only the first with words: page markers with nothing between them must not
  // pass for a text layer.
  testing_support::write_pdf(scan, {"Scanned words here", "", "", ""}, true);
  auto ocr = parse(scan, "pdf");
  ASSERT_TRUE(ocr && *ocr) << (ocr ? "" : ocr.error());
  EXPECT_EQ((*ocr)->method, "poppler + Tesseract 本地 OCR");
  EXPECT_NE((*ocr)->text.find("Scanned words here"), std::string::npos) << (*ocr)->text;

  // A mode other than "auto" never tries the text layer.
  install_paddle_stub();
  auto forced = parse(text_pdf, "pdf", "paddle");
  ASSERT_TRUE(forced && *forced);
  EXPECT_EQ((*forced)->method, "PaddleOCR 高质量本地识别");

  // A broken PDF falls back to OCR in "auto", here the installed PaddleOCR.
  auto broken = parse(file("broken.pdf", "%PDF-1.4 garbage"), "pdf");
  ASSERT_TRUE(broken && *broken);
  EXPECT_EQ((*broken)->text, "--- 第 1 页 ---\nfrom paddle runner");
}

TEST_F(SourceTextTest, PoorTextLayerIsKeptOnlyWithoutPaddle) {
  auto pdf = dir_ / "poor.pdf";
  // The replacement character in the text layer marks it as poor: it is kept with a warning label
  // while no PaddleOCR is installed, and replaced once one is.
  testing_support::write_pdf(pdf, {"A fine text layer with one bad \xEF\xBF\xBD character"}, false);
  auto kept = parse(pdf, "pdf");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->method, "PDF 内嵌文字（版面可能不完整）");
  install_paddle_stub();
  auto replaced = parse(pdf, "pdf");
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->method, "PaddleOCR 高质量本地识别");
}

TEST_F(SourceTextTest, ReportWithATableKeepsItsLabelAndEveryLine) {
  auto pdf = dir_ / "report.pdf";
  write_report_pdf(pdf);
  auto doc = parse(pdf, "pdf");
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error());
  // The table cells arrive as short separate pieces, yet the text layer is still chosen and no
  // warning is added.
  EXPECT_EQ((*doc)->method, "PDF 内嵌文字") << (*doc)->text;
  EXPECT_EQ((*doc)->page_count, 1u);
  EXPECT_TRUE((*doc)->warnings.empty());
  std::string text = without_space((*doc)->text);
  EXPECT_NE(text.find("Quarterlysalesreport"), std::string::npos) << (*doc)->text;
  for (const char* paragraph : {kReportParagraph, kReportNote})
    EXPECT_NE(text.find(without_space(paragraph)), std::string::npos) << (*doc)->text;
  for (const auto& row : kReportTable)
    for (const char* cell : row) EXPECT_NE((*doc)->text.find(cell), std::string::npos) << cell;
  // The stored text itself, with each cell on a line of its own, would have
  // been judged too thin.
  EXPECT_FALSE(knowledge_parsing::embedded_text_is_usable((*doc)->text)) << (*doc)->text;
}

// The scanned middle page has no text layer, so its words must come from OCR and land between the
// markers of pages 2 and 3.
TEST_F(SourceTextTest, ScannedPageInsideATextPdfIsRecognised) {
  auto pdf = dir_ / "mixed.pdf";
  testing_support::write_pages_pdf(pdf, {{"Page one is typed: the annual meeting opens at nine.\n第一页是文字。"},
                                         {"Scanned appendix lists harbour permits", true},
                                         {"Page three is typed as well, with its own closing words."}});
  auto doc = parse(pdf, "pdf");
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error());
  EXPECT_EQ((*doc)->method, "PDF 内嵌文字");
  EXPECT_EQ((*doc)->page_count, 3u);
  EXPECT_TRUE((*doc)->warnings.empty());
  const std::string& text = (*doc)->text;
  size_t second = text.find("--- 第 2 页 ---"), third = text.find("--- 第 3 页 ---");
  size_t scanned = text.find("Scanned appendix lists harbour permits");
  ASSERT_NE(scanned, std::string::npos) << text;
  EXPECT_LT(second, scanned) << text;
  EXPECT_LT(scanned, third) << text;
  EXPECT_NE(text.find("the annual meeting opens at nine."), std::string::npos) << text;

  // Without an OCR engine the typed pages are kept and the scanned one named.
  auto none = dir_ / "no-data";
  std::filesystem::create_directories(none);
  // An empty TESSDATA_PREFIX leaves Tesseract without language data; the guard restores the
  // variable at the end of the test.
  testing_support::EnvVarGuard prefix("TESSDATA_PREFIX", none.string());
  auto kept = parse(pdf, "pdf");
  ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
  EXPECT_EQ((*kept)->method, "PDF 内嵌文字");
  EXPECT_NE((*kept)->text.find("the annual meeting opens at nine."), std::string::npos);
  // The failed page keeps its marker with nothing under it, and the warning names the page and
  // Tesseract's error.
  EXPECT_NE((*kept)->text.find("--- 第 2 页 ---\n\n\n\n--- 第 3 页 ---"), std::string::npos) << (*kept)->text;
  EXPECT_EQ((*kept)->warnings,
            std::vector<std::string>{"第 2 页没有文字层，本地 OCR 未能识别: Tesseract 无法加载 chi_sim+eng 语言数据"});
}

// Consecutive numbers join into a hyphenated run and separate items are split by the ideographic
// comma: {1, 3, 4, 5, 9} gives 1, then 3-5, then 9.
TEST(EmptyPageOcr, PageListsJoinRuns) {
  struct Case {
    std::vector<size_t> numbers;
    std::string text;
  } cases[] = {
      {{}, ""}, {{2}, "2"}, {{2, 3}, "2-3"}, {{1, 3, 4, 5, 9}, "1、3-5、9"}, {{4, 6, 8}, "4、6、8"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge_parsing::format_page_list(c.numbers), c.text) << c.text;
}
