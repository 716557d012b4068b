#include "knowledge_parsing/source_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "knowledge_ai/ocr_runtime_fixture.h"
#include "knowledge_parsing/render_fixture.h"
#include "knowledge_parsing/zip_fixture.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using knowledge_parsing::parse_source_file;

class SourceTextTest : public ::testing::Test {
 protected:
  SourceTextTest() { app_.data_dir_ = dir_.path(); }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  knowledge_parsing::ParseOutcome parse(const std::filesystem::path& path, std::string ext,
                                        std::optional<std::string> mode = std::nullopt) {
    return parse_source_file(app_, path, ext, std::filesystem::file_size(path), mode);
  }
  void set_ocr_setting(const std::string& mode) {
    std::filesystem::create_directories(dir_ / "knowledge");
    std::ofstream(dir_ / "knowledge/settings.json") << R"({"ocrProvider":")" + mode + "\"}";
  }
  // A PaddleOCR runtime whose runner answers with a fixed text.
  void install_paddle_stub() {
    auto runtime = dir_ / "knowledge/ocr-runtime";
    testing_support::write_stub_python(runtime, "3.7.1");
    testing_support::write_stub_runner(
        runtime, "echo 'TAVO_ZEDA_OCR_RESULT={\"ok\":true,\"pages\":[{\"page\":1,\"text\":\"from paddle runner\"}]}'\n");
  }
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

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
    EXPECT_FALSE((*doc)->page_count);
  }
  auto bad = parse(file("bad.txt", "\xff"), "txt");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("读取文本失败: ")) << bad.error();
}

TEST_F(SourceTextTest, TextSizeLimitIsInclusive) {
  auto csv = file("big.csv", std::string(12u << 20, 'a'));
  auto read = parse(csv, "csv");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text.size(), 12u << 20);
  std::ofstream(csv, std::ios::app) << "a";
  auto skipped = parse(csv, "csv");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
}

TEST_F(SourceTextTest, OfficeGoesToTheOfficeReader) {
  auto path = dir_ / "d.docx";
  testing_support::write_zip(path, {{"word/document.xml", testing_support::docx_body("<w:p><w:t>doc text</w:t></w:p>")}});
  auto doc = parse(path, "docx");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->method, "DOCX 本地结构化解析");
  testing_support::write_zip(path, {{"x", "y"}});
  EXPECT_TRUE(parse(path, "docx").error().starts_with("文档缺少 word/document.xml"));
}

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
    std::filesystem::remove(dir_ / "knowledge/settings.json");
    if (c.setting) set_ocr_setting(*c.setting);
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
  testing_support::write_pdf(pdf, {"A fine text layer with one bad \xEF\xBF\xBD character"}, false);
  auto kept = parse(pdf, "pdf");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->method, "PDF 内嵌文字（版面可能不完整）");
  install_paddle_stub();
  auto replaced = parse(pdf, "pdf");
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->method, "PaddleOCR 高质量本地识别");
}
