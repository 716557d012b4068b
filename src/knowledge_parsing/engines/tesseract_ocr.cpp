#include "knowledge_parsing/engines/tesseract_ocr.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/engines/tesseract_reader.h"
#include "knowledge_parsing/engines/worker_memory.h"
#include "support/files.h"
#include "support/threads.h"
#include "support/utf8_text.h"

namespace knowledge_parsing {
namespace {

constexpr size_t kMinRecognisedChars = 8;
constexpr unsigned kMaxWorkers = 8;

support::Result<std::string> render_and_read(const PdfFile& pdf, TesseractReader& reader, int index) {
  auto image = pdf.render_fitted(index, kOcrRenderWidth, kOcrRenderHeight);
  if (!image)
    return support::fail(image.error() == PdfFile::RenderFailure::MissingPage
                             ? fmt::format("无法读取 PDF 第 {} 页", index + 1)
                             : fmt::format("无法渲染 PDF 第 {} 页", index + 1));
  return reader.read(*image);
}

// One Tesseract reader and one poppler document per worker.
support::Result<std::vector<std::string>> recognise_pages(const std::filesystem::path& path, int count) {
  unsigned workers = std::min({std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers,
                               static_cast<unsigned>(count)});
  return read_pages_in_parallel(count, workers, [&]() -> support::Result<PageReader> {
    auto reader = TRY(TesseractReader::create());
    auto pdf = TRY(PdfFile::open(path));
    std::shared_ptr<TesseractReader> shared_reader = std::move(reader);
    std::shared_ptr<PdfFile> shared_pdf = std::move(pdf);
    return PageReader([shared_reader, shared_pdf](int i) { return render_and_read(*shared_pdf, *shared_reader, i); });
  });
}

}  // namespace

// A blank image or scan is a file without text, not a failed step: it waits
// for OCR (another engine may read it).
ParseOutcome recognise_image(const std::filesystem::path& path) {
  // Refused before an engine is built for it.
  TRY(check_image_header(path));
  auto reader = TRY(TesseractReader::create());
  std::string text = TRY(reader->read_file(path));
  if (support::count_non_space(text) == 0) return std::nullopt;
  return ParsedDocument{1, std::move(text), std::string(kTesseractImageMethod)};
}

ParseOutcome recognise_pdf(const std::filesystem::path& path) {
  int count = 0;
  {
    auto pdf = TRY(PdfFile::open(path));
    count = pdf->page_count();
  }
  if (count <= 0) return std::nullopt;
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
  if (recognised < kMinRecognisedChars) return std::nullopt;
  return ParsedDocument{static_cast<uint64_t>(count), std::move(joined), std::string(kTesseractPdfMethod)};
}

support::Result<std::vector<std::string>> read_pages_in_parallel(
    int count, unsigned workers, const std::function<support::Result<PageReader>()>& make_reader) {
  if (count <= 0) return std::vector<std::string>{};
  // The first reader, made here, says what one costs: no more are made than
  // the worker's memory holds.
  uint64_t before = data_in_use_bytes();
  auto first = make_reader();
  if (!first) return support::fail(first.error());
  uint64_t after = data_in_use_bytes();
  workers = std::max(1u, std::min(workers, static_cast<unsigned>(count)));
  workers = 1 + copies_that_fit(after > before ? after - before : 0, workers - 1);

  std::vector<std::optional<support::Result<std::string>>> results(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> first_taken{false};
  std::mutex setup_mutex;
  std::optional<std::string> setup_error;

  auto work = [&] {
    auto reader = first_taken.exchange(true) ? make_reader() : std::move(first);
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
  try {
    support::run_on_threads(workers, work);
  } catch (...) {
    // A reader that failed (memory ran out) fails the document.
    return support::fail(support::failure_text(std::current_exception()));
  }

  std::vector<std::string> texts;
  for (auto& result : results) {
    if (!result) return support::fail(setup_error.value_or("文字识别未完成"));
    if (!*result) return support::fail(result->error());
    texts.push_back(std::move(**result));
  }
  return texts;
}

std::vector<support::Result<std::string>> recognise_pdf_pages(const std::filesystem::path& path,
                                                              const std::vector<int>& indexes) {
  std::vector<support::Result<std::string>> out;
  if (indexes.empty()) return out;
  // Opened only for a document that has such pages: an engine is heavy.
  auto pdf = PdfFile::open(path);
  support::Result<std::unique_ptr<TesseractReader>> reader =
      pdf ? TesseractReader::create() : support::fail(pdf.error());
  for (int index : indexes) {
    if (!reader) {
      out.push_back(support::fail(reader.error()));
      continue;
    }
    auto image = (*pdf)->render_fitted(index, kOcrRenderWidth, kOcrRenderHeight);
    if (!image)
      out.push_back(support::fail(image.error() == PdfFile::RenderFailure::MissingPage ? "poppler 无法读取该页"
                                                                                      : "poppler 无法渲染该页"));
    else
      out.push_back((*reader)->read(*image));
  }
  return out;
}

}  // namespace knowledge_parsing
