#include "knowledge_parsing/local_ocr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "knowledge_ai/ocr_runtime.h"
#include "knowledge_parsing/paddle_runner.h"
#include "knowledge_parsing/pdf_document.h"
#include "knowledge_parsing/tesseract_reader.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge_parsing {
namespace {

constexpr std::array<std::string_view, 10> kImageExtensions = {"png", "jpg",  "jpeg", "tif",  "tiff",
                                                               "bmp", "gif",  "heic", "heif", "webp"};
constexpr size_t kMinRecognisedChars = 8;
constexpr unsigned kMaxWorkers = 8;

support::Result<ParsedDocument> ocr_image(const std::filesystem::path& path) {
  // Refused before an engine is built for it.
  TRY(check_image_header(path));
  auto reader = TRY(TesseractReader::create());
  std::string text = TRY(reader->read_file(path));
  if (text.empty()) return support::fail("图片中没有识别到文字");
  return ParsedDocument{1, std::move(text), std::string(kTesseractImageMethod)};
}

// One Tesseract reader and one poppler document per worker.
support::Result<std::vector<std::string>> recognise_pages(const std::filesystem::path& path, int count) {
  unsigned workers = std::min({std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers,
                               static_cast<unsigned>(count)});
  return read_pages_in_parallel(count, workers, [&]() -> support::Result<PageReader> {
    auto reader = TRY(TesseractReader::create());
    auto pdf = PdfFile::open(path);
    if (!pdf) return support::fail("poppler 无法打开该 PDF");
    std::shared_ptr<TesseractReader> shared_reader = std::move(reader);
    std::shared_ptr<PdfFile> shared_pdf = std::move(pdf);
    return PageReader([shared_reader, shared_pdf](int i) -> support::Result<std::string> {
      auto image = shared_pdf->render_fitted(i, kOcrRenderWidth, kOcrRenderHeight);
      if (!image)
        return support::fail(image.error() == PdfFile::RenderFailure::MissingPage
                                 ? fmt::format("无法读取 PDF 第 {} 页", i + 1)
                                 : fmt::format("无法渲染 PDF 第 {} 页", i + 1));
      return shared_reader->read(*image);
    });
  });
}

support::Result<ParsedDocument> ocr_pdf(const std::filesystem::path& path) {
  int count = 0;
  {
    auto pdf = PdfFile::open(path);
    if (!pdf) return support::fail("poppler 无法打开该 PDF");
    count = pdf->page_count();
  }
  if (count <= 0) return support::fail("PDF 没有可识别页面");
  if (count > kMaxScannedPages)
    return support::fail(fmt::format("扫描 PDF 共 {} 页，当前单次最多识别 {} 页", count, kMaxScannedPages));
  std::vector<std::string> texts = TRY(recognise_pages(path, count));
  std::string joined;
  size_t recognised = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view text = support::trim_unicode(texts[i]);
    recognised += support::count_non_space(text);
    if (i) joined += "\n\n";
    joined += fmt::format("--- 第 {} 页 ---\n{}", i + 1, text);
  }
  if (recognised < kMinRecognisedChars) return support::fail("扫描 PDF 中没有识别到足够文字");
  return ParsedDocument{static_cast<uint64_t>(count), std::move(joined), std::string(kTesseractPdfMethod)};
}

bool is_image_extension(std::string_view extension) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end();
}

ParseOutcome some(support::Result<ParsedDocument> doc) {
  if (!doc) return support::fail(doc.error());
  return std::optional<ParsedDocument>(std::move(*doc));
}

}  // namespace

support::Result<std::vector<std::string>> read_pages_in_parallel(
    int count, unsigned workers, const std::function<support::Result<PageReader>()>& make_reader) {
  if (count <= 0) return std::vector<std::string>{};
  std::vector<std::optional<support::Result<std::string>>> results(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex setup_mutex;
  std::optional<std::string> setup_error;

  auto work = [&] {
    auto reader = make_reader();
    if (!reader) {
      std::lock_guard lock(setup_mutex);
      if (!setup_error) setup_error = reader.error();
      failed = true;
      return;
    }
    // The flag is looked at before a page is taken, never after: a taken
    // page is always finished, so the finished pages are a run from page 0.
    while (!failed) {
      int i = next++;
      if (i >= count) break;
      auto text = (*reader)(i);
      if (!text) failed = true;
      results[static_cast<size_t>(i)] = std::move(text);
    }
  };
  workers = std::max(1u, std::min(workers, static_cast<unsigned>(count)));
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();

  std::vector<std::string> texts;
  for (auto& result : results) {
    if (!result) return support::fail(setup_error.value_or("文字识别未完成"));
    if (!*result) return support::fail(result->error());
    texts.push_back(std::move(**result));
  }
  return texts;
}

ParseOutcome run_tesseract_ocr(const std::filesystem::path& path, std::string_view extension) {
  if (is_image_extension(extension)) return some(ocr_image(path));
  if (extension == "pdf") return some(ocr_pdf(path));
  return std::nullopt;
}

ParseOutcome run_local_ocr(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                           std::string_view mode) {
  bool paddle = mode == "paddle" || (mode == "auto" && knowledge_ai::paddle_ocr_status(app).installed);
  if (paddle) {
    // The runner decodes what this machine's header reader cannot (HEIC);
    // what it can read is held to the same size.
    if (is_image_extension(extension))
      if (auto header = check_image_header(path); !header && header.error() != kUnreadableImageText)
        return support::fail(header.error());
    return some(run_paddle_ocr(app, path));
  }
  return run_tesseract_ocr(path, extension);
}

}  // namespace knowledge_parsing
