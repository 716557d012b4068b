/*
 * Checks run_local_ocr on images and PDFs through the Tesseract path, and checks
 * read_pages_in_parallel through fake page readers. The fixture points the fake app's data
 * directory at an empty temporary directory, so no high-quality runtime is found there. A call
 * returns a Result whose value is an optional document. A failure carries the user-facing error
 * text, an empty optional means a file without text, and a document carries text, page count and
 * method label. PageJob builds a reader factory whose readers sleep, fail or succeed per page and
 * record which pages they reached, so the tests can check result order and which failure is
 * reported.
 */
#include "knowledge_parsing/local_ocr.h"
#include "knowledge_parsing/engines/tesseract_ocr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <leptonica/allheaders.h>

#include "knowledge_parsing/hostile_pdf.h"
#include "knowledge_parsing/render_fixture.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using knowledge_parsing::run_local_ocr;
using namespace std::chrono_literals;

class LocalOcrTest : public ::testing::Test {
 protected:
  LocalOcrTest() { app_.data_dir_ = dir_.path(); }  // no OCR runtime installed
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

TEST_F(LocalOcrTest, TesseractReadsEnglishAndChineseFromAnImage) {
  auto png = dir_ / "scan.png";
  testing_support::write_text_png(png, "Hello OCR world 2024\n你好，世界。知识库测试");
  // With "auto" and nothing installed under the data directory, the Tesseract engine is chosen, as
  // the method label below shows.
  auto doc = run_local_ocr(app_, png, "png", "auto");
  ASSERT_TRUE(doc) << doc.error();
  // The first check is that the call succeeded; this one is that text was found.
  ASSERT_TRUE(*doc);
  EXPECT_NE((*doc)->text.find("Hello OCR world 2024"), std::string::npos) << (*doc)->text;
  EXPECT_NE((*doc)->text.find("知识库测试"), std::string::npos) << (*doc)->text;
  EXPECT_EQ((*doc)->page_count, 1u);
  EXPECT_EQ((*doc)->method, "Tesseract 本地 OCR");
}

TEST_F(LocalOcrTest, ImagesWithoutTextAndFilesNoEngineHandles) {
  auto blank = dir_ / "blank.png";
  testing_support::write_text_png(blank, "");
  // A blank image is a file without text, not a failed step.
  auto empty = run_local_ocr(app_, blank, "png", "vision");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(*empty);

  // An extension no engine takes counts as a file without text, while a .jpg whose bytes are no
  // image is an error.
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
  // Each page starts with its marker line, and pages are joined by a blank line. Empty pages keep
  // their marker, so page 1 gives its marker, then "\n\n", then page 2's marker and text.
  EXPECT_EQ((*doc)->text, "--- 第 1 页 ---\n\n\n--- 第 2 页 ---\nSecond page has the text\n\n--- 第 3 页 ---\n");
  EXPECT_EQ((*doc)->page_count, 3u);
  EXPECT_EQ((*doc)->method, "poppler + Tesseract 本地 OCR");
}

TEST_F(LocalOcrTest, PdfLimitsAndBrokenFiles) {
  auto blank = dir_ / "blank.pdf";
  testing_support::write_pdf(blank, {"", ""}, /*scanned=*/true);
  auto nothing = run_local_ocr(app_, blank, "pdf", "vision");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);

  auto many = dir_ / "many.pdf";
  // 121 blank pages, one over the limit of 120 in the error text; the count alone refuses the
  // file, even though it is not marked scanned.
  testing_support::write_pdf(many, std::vector<std::string>(121, ""), /*scanned=*/false);
  auto refused = run_local_ocr(app_, many, "pdf", "vision");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "扫描 PDF 共 121 页，当前单次最多识别 120 页");

  // Only a header and an unterminated object: poppler cannot open it, and that is an error rather
  // than a file without text.
  std::ofstream(dir_ / "broken.pdf") << "%PDF-1.4\n1 0 obj <<";
  auto broken = run_local_ocr(app_, dir_ / "broken.pdf", "pdf", "vision");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "poppler 无法打开该 PDF");

  testing_support::write_locked_pdf(dir_ / "locked.pdf");
  auto locked = run_local_ocr(app_, dir_ / "locked.pdf", "pdf", "vision");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "PDF 已加密，需要密码才能读取，无法提取文字");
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
  // Copies only the English model, from the system tessdata path, which must exist on the test
  // machine.
  std::filesystem::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", only_eng / "eng.traineddata");
  auto none = dir_ / "no-data";
  std::filesystem::create_directories(none);

  for (const auto& data : {only_eng, none}) {
    // The guard sets TESSDATA_PREFIX for one pass of the loop. Both the English-only directory and
    // the empty one must give the same refusal, for an image and for a PDF.
    testing_support::EnvVarGuard prefix("TESSDATA_PREFIX", data.string());
    for (const auto& [path, extension] : {std::pair{png, "png"}, std::pair{pdf, "pdf"}}) {
      auto doc = run_local_ocr(app_, path, extension, "vision");
      ASSERT_FALSE(doc) << data << " " << extension;
      EXPECT_EQ(doc.error(), "Tesseract 无法加载 chi_sim+eng 语言数据") << data << " " << extension;
    }
  }
}

namespace {

// A page job of fake readers: which pages fail, which take a while, and
// which were read at all.
struct PageJob {
  int count = 0;
  unsigned workers = 4;
  // Maps a page index to a delay taken before that page is read, so later pages can finish first.
  std::map<int, std::chrono::microseconds> slow;
  std::set<int> failing;
  int unmakeable_reader = -1;  // this call of make_reader fails (from 0)

  // Readers on several threads set these flags, hence atomic; 200 slots cover every page index
  // these tests use.
  std::vector<std::atomic<bool>> read = std::vector<std::atomic<bool>>(200);
  std::atomic<int> readers_made{0};

  // Each call of the factory passed to read_pages_in_parallel makes one reader; the first call
  // compares as 0 against unmakeable_reader, and -1 never matches. A reader marks its page as read
  // before deciding whether it fails, so failing pages also count as read.
  support::Result<std::vector<std::string>> run() {
    return knowledge_parsing::read_pages_in_parallel(
        count, workers, [&]() -> support::Result<knowledge_parsing::PageReader> {
          if (readers_made++ == unmakeable_reader) return support::fail("no reader");
          return knowledge_parsing::PageReader([this](int i) -> support::Result<std::string> {
            if (auto it = slow.find(i); it != slow.end()) std::this_thread::sleep_for(it->second);
            read[static_cast<size_t>(i)] = true;
            if (failing.contains(i)) return support::fail("page " + std::to_string(i) + " failed");
            return "text " + std::to_string(i);
          });
        });
  }
};

}  // namespace

TEST(ParallelPages, AllPagesInOrder) {
  // Worker counts range from one to more than the 25 pages. Slow pages 0 and 7 let later pages
  // finish first, yet the results must come back in page order.
  for (unsigned workers : {1u, 3u, 8u, 40u}) {
    PageJob job;
    job.count = 25;
    job.workers = workers;
    job.slow = {{0, 20ms}, {7, 10ms}};
    auto texts = job.run();
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ(texts->size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ((*texts)[static_cast<size_t>(i)], "text " + std::to_string(i));
  }
}

TEST(ParallelPages, AFailureIsNeverAShortenedSuccess) {
  std::map<int, std::chrono::microseconds> every_page_slow;
  for (int i = 0; i < 40; ++i) every_page_slow[i] = 5ms;
  // In the last case the third factory call fails. Every page is slowed by 5 ms, so pages are
  // still left when that reader is asked for, and finished_before is 0, so no page has to have
  // been read.
  struct Case {
    const char* name;
    std::map<int, std::chrono::microseconds> slow;
    std::set<int> failing;
    int unmakeable_reader;
    std::string expected;
    int finished_before;  // every page before this one was read
  } cases[] = {
      {"a later page fails while earlier ones are still read", {{2, 60ms}, {3, 60ms}, {4, 60ms}}, {5}, -1,
       "page 5 failed", 5},
      {"the first failure in page order wins, not the first in time", {{3, 80ms}}, {3, 9}, -1, "page 3 failed", 3},
      {"a failing first page", {}, {0}, -1, "page 0 failed", 0},
      {"a failing last page", {{1, 30ms}}, {39}, -1, "page 39 failed", 39},
      {"a reader that cannot be made while pages are left", every_page_slow, {}, 2, "no reader", 0},
  };
  for (const auto& c : cases) {
    PageJob job;
    job.count = 40;
    job.slow = c.slow;
    job.failing = c.failing;
    job.unmakeable_reader = c.unmakeable_reader;
    auto texts = job.run();
    // texts->size() in the message is evaluated only when the assertion fails, that is, when texts
    // holds a value.
    ASSERT_FALSE(texts) << c.name << ": " << texts->size() << " pages returned as a whole document";
    EXPECT_EQ(texts.error(), c.expected) << c.name;
    // Every page before the reported failure must have been read, including pages slowed past the
    // failing page's own time.
    for (int i = 0; i < c.finished_before; ++i) EXPECT_TRUE(job.read[static_cast<size_t>(i)]) << c.name << " page " << i;
  }
}

// Failures racing with page claims, many times over: never a success, always
// the failing page's own text.
TEST(ParallelPages, RacingFailuresAlwaysReportTheFailingPage) {
  // The seed is fixed, so the 200 rounds and their failing pages repeat from run to run.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    PageJob job;
    job.count = 30;
    job.workers = 6;
    int failing = static_cast<int>(random() % 30);
    job.failing = {failing};
    for (int i = 0; i < 30; ++i)
      if (random() % 3 == 0) job.slow[i] = std::chrono::microseconds(random() % 400);
    auto texts = job.run();
    ASSERT_FALSE(texts) << "round " << round;
    ASSERT_EQ(texts.error(), "page " + std::to_string(failing) + " failed") << "round " << round;
  }
}

// 15000x15000 of one colour compresses to a few hundred kilobytes; it is
// refused from its header instead of decoded.
TEST_F(LocalOcrTest, HugeImageRefusedBeforeDecoding) {
  auto big = dir_ / "huge.png";
  // A 1-bit image of 15000 by 15000 pixels. Its PNG stays under 1 MiB, so the refusal comes from
  // the dimensions and not from the file size.
  Pix* pix = pixCreate(15000, 15000, 1);
  ASSERT_NE(pix, nullptr);
  ASSERT_EQ(pixWrite(big.c_str(), pix, IFF_PNG), 0);
  pixDestroy(&pix);
  ASSERT_LT(std::filesystem::file_size(big), 1u << 20);
  auto refused = run_local_ocr(app_, big, "png", "vision");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "图片尺寸过大（15000×15000 像素），已停止识别");
}
