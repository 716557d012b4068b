#include "knowledge_parsing/local_ocr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "knowledge_parsing/render_fixture.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/font_cache_leaks.h"
#include "support/temp_dir.h"

using knowledge_parsing::run_local_ocr;

class LocalOcrTest : public ::testing::Test {
 protected:
  LocalOcrTest() { app_.data_dir_ = dir_.path(); }  // no OCR runtime installed
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

TEST_F(LocalOcrTest, TesseractReadsEnglishAndChineseFromAnImage) {
  auto png = dir_ / "scan.png";
  testing_support::write_text_png(png, "Hello OCR world 2024\n你好，世界。知识库测试");
  auto doc = run_local_ocr(app_, png, "png", "auto");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(*doc);
  EXPECT_NE((*doc)->text.find("Hello OCR world 2024"), std::string::npos) << (*doc)->text;
  EXPECT_NE((*doc)->text.find("知识库测试"), std::string::npos) << (*doc)->text;
  EXPECT_EQ((*doc)->page_count, 1u);
  EXPECT_EQ((*doc)->method, "Tesseract 本地 OCR");
}

TEST_F(LocalOcrTest, ImagesWithoutTextAndFilesNoEngineHandles) {
  auto blank = dir_ / "blank.png";
  testing_support::write_text_png(blank, "");
  auto empty = run_local_ocr(app_, blank, "png", "vision");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "图片中没有识别到文字");

  auto svg = run_local_ocr(app_, blank, "svg", "vision");
  ASSERT_TRUE(svg);
  EXPECT_FALSE(*svg);

  std::ofstream(dir_ / "fake.jpg") << "not an image";
  auto fake = run_local_ocr(app_, dir_ / "fake.jpg", "jpg", "vision");
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error(), "无法读取该图片文件");
}

TEST_F(LocalOcrTest, ScannedPdfPagesInOrderWithMarkers) {
  auto pdf = dir_ / "scan.pdf";
  testing_support::write_pdf(pdf, {"", "Second page has the text", ""}, /*scanned=*/true);
  auto doc = run_local_ocr(app_, pdf, "pdf", "vision");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->text, "--- 第 1 页 ---\n\n\n--- 第 2 页 ---\nSecond page has the text\n\n--- 第 3 页 ---\n");
  EXPECT_EQ((*doc)->page_count, 3u);
  EXPECT_EQ((*doc)->method, "poppler + Tesseract 本地 OCR");
}

TEST_F(LocalOcrTest, PdfLimitsAndBrokenFiles) {
  auto blank = dir_ / "blank.pdf";
  testing_support::write_pdf(blank, {"", ""}, /*scanned=*/true);
  auto nothing = run_local_ocr(app_, blank, "pdf", "vision");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "扫描 PDF 中没有识别到足够文字");

  auto many = dir_ / "many.pdf";
  testing_support::write_pdf(many, std::vector<std::string>(121, ""), /*scanned=*/false);
  auto refused = run_local_ocr(app_, many, "pdf", "vision");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "扫描 PDF 共 121 页，当前单次最多识别 120 页");

  std::ofstream(dir_ / "broken.pdf") << "%PDF-1.4\n1 0 obj <<";
  auto broken = run_local_ocr(app_, dir_ / "broken.pdf", "pdf", "vision");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "poppler 无法打开该 PDF");
}

TEST_F(LocalOcrTest, MissingLanguageDataMeansNoReader) {
  // English text a reader with the English model alone would read: it must
  // still be refused, since Chinese pages would come out as garbage.
  auto png = dir_ / "scan.png";
  testing_support::write_text_png(png, "Hello OCR world 2024");
  auto pdf = dir_ / "scan.pdf";
  testing_support::write_pdf(pdf, {"Hello OCR world 2024"}, /*scanned=*/true);
  auto only_eng = dir_ / "eng-only";
  std::filesystem::create_directories(only_eng);
  std::filesystem::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", only_eng / "eng.traineddata");
  auto none = dir_ / "no-data";
  std::filesystem::create_directories(none);

  for (const auto& data : {only_eng, none}) {
    testing_support::EnvVarGuard prefix("TESSDATA_PREFIX", data.string());
    for (const auto& [path, extension] : {std::pair{png, "png"}, std::pair{pdf, "pdf"}}) {
      auto doc = run_local_ocr(app_, path, extension, "vision");
      ASSERT_FALSE(doc) << data << " " << extension;
      EXPECT_EQ(doc.error(), "Tesseract 无法加载 chi_sim+eng 语言数据") << data << " " << extension;
    }
  }
}
