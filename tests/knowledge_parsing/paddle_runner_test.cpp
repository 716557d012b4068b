/*
 * Checks parse_runner_output and run_local_ocr in "paddle" mode. parse_runner_output reads the
 * last marked result line of the OCR runner's output as strict JSON and builds a document from its
 * pages. run_local_ocr runs against stub python and runner scripts placed under the data
 * directory's knowledge/ocr-runtime. The run tests cover the file path and environment the runner
 * receives, the error text for a missing install or a failing runner, and an image refused from
 * its header before the runner starts.
 */
#include "knowledge_parsing/paddle_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <leptonica/allheaders.h>

#include "knowledge_ai/ocr_runtime_fixture.h"
#include "knowledge_parsing/local_ocr.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using knowledge_parsing::parse_runner_output;

TEST(PaddleRunnerOutput, Table) {
  const std::string p = "TAVO_ZEDA_OCR_RESULT=";
  // Text is trimmed, and each page gets a marker with the runner's own page number, kept in the
  // runner's order. page_count counts pages, so page 9 alone gives 1. Between the 8-character and
  // 7-character cases the lengths are 9 and 8 counting the space, 8 and 7 without it.
  struct Case {
    const char* name;
    std::string out;
    std::string text_or_error;
    std::optional<uint64_t> pages;  // none: an error is expected, or nothing when the text is empty
  } cases[] = {
      {"one page", p + R"({"ok":true,"pages":[{"page":1,"text":" 识别的文字abc "}]})", "--- 第 1 页 ---\n识别的文字abc", 1},
      {"last result line wins, CRLF",
       p + R"({"ok":true,"pages":[{"page":1,"text":"first result"}]})" + "\r\nlog\r\n" + p +
           R"({"ok":true,"pages":[{"page":9,"text":"second result"}]})" + "\r\n\r\n",
       "--- 第 9 页 ---\nsecond result", 1},
      {"runner order kept, ok false still used",
       p + R"({"ok":false,"extra":1,"pages":[{"page":3,"text":"ccc"},{"page":1,"text":"aaa"},{"page":2,"text":"bb"}]})",
       "--- 第 3 页 ---\nccc\n\n--- 第 1 页 ---\naaa\n\n--- 第 2 页 ---\nbb", 3},
      {"8 characters", p + R"({"ok":true,"pages":[{"page":1,"text":"1234 5678"}]})", "--- 第 1 页 ---\n1234 5678", 1},
      // Too little text is a file without text, not a failure.
      {"7 characters", p + R"({"ok":true,"pages":[{"page":1,"text":"123 4567"}]})", "", {}},
      {"empty page list", p + R"({"ok":true,"pages":[]})", "", {}},
      {"no result line", "just logs\n", "PaddleOCR 没有返回可解析结果", {}},
      {"invalid JSON", p + "{not json", "解析 PaddleOCR 结果失败: ", {}},
      {"negative page", p + R"({"ok":true,"pages":[{"page":-1,"text":"xxxxxxxxx"}]})", "解析 PaddleOCR 结果失败: ", {}},
      {"fractional page", p + R"({"ok":true,"pages":[{"page":1.5,"text":"xxxxxxxxx"}]})", "解析 PaddleOCR 结果失败: ", {}},
      {"missing ok", p + R"({"pages":[]})", "解析 PaddleOCR 结果失败: missing field `ok`", {}},
      {"duplicate key", p + R"({"ok":true,"ok":true,"pages":[]})", "解析 PaddleOCR 结果失败: duplicate field `ok`", {}},
      {"text after the object", p + R"({"ok":true,"pages":[]} x)", "解析 PaddleOCR 结果失败: ", {}},
  };
  for (const auto& c : cases) {
    auto doc = parse_runner_output(c.out);
    if (c.pages) {
      // The message shows "nothing" when the call succeeded but found no text.
      ASSERT_TRUE(doc && *doc) << c.name << ": " << (doc ? "nothing" : doc.error());
      EXPECT_EQ((*doc)->text, c.text_or_error) << c.name;
      EXPECT_EQ((*doc)->page_count, c.pages) << c.name;
      EXPECT_EQ((*doc)->method, "PaddleOCR 高质量本地识别");
    } else if (c.text_or_error.empty()) {
      ASSERT_TRUE(doc) << c.name << ": " << doc.error();
      EXPECT_FALSE(*doc) << c.name;
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_TRUE(doc.error().starts_with(c.text_or_error)) << c.name << ": " << doc.error();
    }
  }
}

class PaddleRunTest : public ::testing::Test {
 protected:
  PaddleRunTest() { app_.data_dir_ = dir_.path(); }
  std::filesystem::path runtime() const { return dir_ / "knowledge/ocr-runtime"; }
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

TEST_F(PaddleRunTest, AnyFileGoesToTheRunnerWithItsEnvironment) {
  testing_support::write_stub_python(runtime(), "3.7.1");
  // The stub prints progress on stderr, then a result whose text joins its first argument and two
  // environment variables. This shows the runner gets the file path, a models directory under the
  // runtime, and BOS as the model source.
  testing_support::write_stub_runner(
      runtime(), "echo progress >&2\nprintf 'TAVO_ZEDA_OCR_RESULT={\"ok\":true,\"pages\":[{\"page\":1,\"text\":\"%s|%s|%s\"}]}\\n' "
                 "\"$1\" \"$PADDLE_PDX_CACHE_HOME\" \"$PADDLE_PDX_MODEL_SOURCE\"\n");
  // A zip is passed on: in "paddle" mode the extension does not keep a file from the runner.
  auto doc = knowledge_parsing::run_local_ocr(app_, dir_ / "archive.zip", "zip", "paddle");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->text, "--- 第 1 页 ---\n" + (dir_ / "archive.zip").string() + "|" + (runtime() / "models").string() +
                              "|BOS");
  // "auto" takes PaddleOCR when the probe reports it installed.
  auto automatic = knowledge_parsing::run_local_ocr(app_, dir_ / "scan.png", "png", "auto");
  ASSERT_TRUE(automatic && *automatic);
  EXPECT_EQ((*automatic)->method, "PaddleOCR 高质量本地识别");
}

TEST_F(PaddleRunTest, FailuresOfTheRunner) {
  auto run = [&] { return knowledge_parsing::run_local_ocr(app_, dir_ / "a.pdf", "pdf", "paddle"); };
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "PaddleOCR 高质量组件尚未安装");

  testing_support::write_stub_python(runtime(), "3.7.1");
  // Stdout is not used for the error. Stderr is trimmed, and its 0xFF byte becomes U+FFFD, as the
  // expected text shows.
  testing_support::write_stub_runner(runtime(), "echo out; printf '  model failed\\377 \\n' >&2; exit 3\n");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "PaddleOCR 识别失败: model failed\xEF\xBF\xBD");

  std::filesystem::remove(runtime() / "venv/bin/python3");
  // A directory where the interpreter should be counts as not installed.
  std::filesystem::create_directories(runtime() / "venv/bin/python3");  // not a regular file
  EXPECT_EQ(run().error(), "PaddleOCR 高质量组件尚未安装");

  // Without a data directory, the runtime cannot be located at all.
  app_.data_dir_.reset();
  EXPECT_TRUE(run().error().starts_with("无法定位高质量 OCR 组件目录: "));
}

TEST_F(PaddleRunTest, HugeImageRefusedBeforeTheRunnerStarts) {
  testing_support::write_stub_python(runtime(), "3.7.1");
  auto ran = dir_ / "runner-ran";
  testing_support::write_stub_runner(
      runtime(), "touch '" + ran.string() + "'\nprintf 'TAVO_ZEDA_OCR_RESULT={\"ok\":true,\"pages\":[{\"page\":1,"
                 "\"text\":\"recognised text\"}]}\\n'\n");
  auto huge = dir_ / "huge.png";
  Pix* pix = pixCreate(15000, 15000, 1);
  ASSERT_EQ(pixWrite(huge.c_str(), pix, IFF_PNG), 0);
  pixDestroy(&pix);
  // The header check refuses the image, and the absent marker file shows the runner never ran.
  auto refused = knowledge_parsing::run_local_ocr(app_, huge, "png", "paddle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "图片尺寸过大（15000×15000 像素），已停止识别");
  EXPECT_FALSE(std::filesystem::exists(ran));

  // What the header reader cannot read is still the runner's to try.
  std::ofstream(dir_ / "photo.heic") << "not a header leptonica reads";
  // A file leptonica cannot read a header from is passed on, and the runner's marker file appears.
  auto heic = knowledge_parsing::run_local_ocr(app_, dir_ / "photo.heic", "heic", "paddle");
  ASSERT_TRUE(heic && *heic) << (heic ? "" : heic.error());
  EXPECT_TRUE(std::filesystem::exists(ran));
}
