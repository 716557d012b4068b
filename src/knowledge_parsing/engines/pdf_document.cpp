#include "knowledge_parsing/engines/pdf_document.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "knowledge_parsing/engines/worker_memory.h"
#include "support/threads.h"

namespace knowledge_parsing {
namespace {

constexpr int kMaxTextWorkers = 8;
constexpr int kMinPagesPerWorker = 16;

// poppler writes every syntax warning to standard error; broken files are
// reported through our own results instead.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

constexpr std::string_view kCannotOpenText = "poppler 无法打开该 PDF";

support::Result<std::unique_ptr<poppler::document>> load(const std::filesystem::path& path) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) return support::fail(std::string(kCannotOpenText));
  if (doc->is_locked()) return support::fail(std::string(kLockedPdfText));
  return doc;
}

std::string page_text(const poppler::page& page, poppler::page::text_layout_enum layout) {
  auto bytes = page.text(poppler::rectf(), layout).to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// The text made so far by every range of one document.
class TextBudget {
 public:
  explicit TextBudget(uint64_t limit) : limit_(limit) {}
  // False once the document's text has passed the limit, for every range.
  bool take(uint64_t bytes) {
    if (used_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_) over_.store(true);
    return !over_.load();
  }
  bool over() const { return over_.load(); }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> over_{false};
};

// Pages [first, last) of the document into `pages`, each thread with its
// own copy of the document.
support::Status extract_range(const std::filesystem::path& path, poppler::document* doc, int first, int last,
                              std::vector<PdfPageText>& pages, TextBudget& budget) {
  std::unique_ptr<poppler::document> own;
  if (!doc) {
    own = TRY(load(path));
    doc = own.get();
  }
  for (int i = first; i < last; ++i) {
    if (budget.over()) return support::fail(std::string(kDocumentTextTooLargeText));
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return support::fail("poppler cannot read a page");
    PdfPageText out;
    // The physical layout keeps a table row on one line, which the quality
    // test needs; it also interleaves the lines of side-by-side columns.
    out.reading = page_text(*page, poppler::page::non_raw_non_physical_layout);
    out.layout = page_text(*page, poppler::page::physical_layout);
    if (!budget.take(out.reading.size() + out.layout.size()))
      return support::fail(std::string(kDocumentTextTooLargeText));
    pages.push_back(std::move(out));
  }
  return {};
}

uint64_t grown_since(uint64_t before) {
  uint64_t now = data_in_use_bytes();
  return now > before ? now - before : 0;
}

}  // namespace

support::Result<std::vector<PdfPageText>> extract_pdf_page_texts(const std::filesystem::path& path,
                                                                  uint64_t text_budget) {
  uint64_t before = data_in_use_bytes();
  auto doc = load(path);
  // Only a password is worth saying; any other failure leaves the file to OCR.
  if (!doc) return support::fail(doc.error() == kLockedPdfText ? doc.error() : "poppler cannot open the PDF");
  int count = std::max((*doc)->pages(), 0);
  if (count == 0) return std::vector<PdfPageText>{};
  // A count the page tree does not hold is found before any copy is made.
  if (std::unique_ptr<poppler::page> last((*doc)->create_page(count - 1)); !last)
    return support::fail("poppler cannot read a page");
  // Long documents are split into page ranges read side by side, each range
  // with a copy of the document: as many copies as the worker's memory holds.
  int workers = std::min({static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), kMaxTextWorkers,
                          count / kMinPagesPerWorker});
  if (workers > 1)
    workers = 1 + static_cast<int>(copies_that_fit(grown_since(before), static_cast<unsigned>(workers - 1)));
  TextBudget budget(text_budget);
  if (workers <= 1) {
    std::vector<PdfPageText> pages;
    TRY(extract_range(path, doc->get(), 0, count, pages, budget));
    return pages;
  }
  std::vector<std::vector<PdfPageText>> ranges(static_cast<size_t>(workers));
  // Each range sets its own; one whose thread failed before it could keeps this.
  std::vector<support::Status> results(static_cast<size_t>(workers), support::fail(std::string("内存不足")));
  // A range on another thread opens its own copy of the document.
  auto range = [&](int w, poppler::document* own_doc) {
    int first = count * w / workers, last = count * (w + 1) / workers;
    auto& out = ranges[static_cast<size_t>(w)];
    out.reserve(static_cast<size_t>(last - first));
    results[static_cast<size_t>(w)] = extract_range(path, own_doc, first, last, out, budget);
  };
  std::vector<std::thread> threads;
  std::vector<int> left;  // ranges no thread could be started for
  // Room first: a started thread is never dropped unjoined.
  threads.reserve(static_cast<size_t>(workers));
  left.reserve(static_cast<size_t>(workers));
  for (int w = 1; w < workers; ++w) {
    // A range that failed on its thread (memory ran out) is the document's failure.
    auto failed = [&results, w](const std::exception_ptr& error) {
      results[static_cast<size_t>(w)] = support::fail(support::failure_text(error));
    };
    if (auto thread = support::try_start_thread([&range, w] { range(w, nullptr); }, failed))
      threads.push_back(std::move(*thread));
    else
      left.push_back(w);
  }
  // This thread reads the first range, then whatever the refused threads left.
  range(0, doc->get());
  for (int w : left) range(w, doc->get());
  for (auto& t : threads) t.join();
  // Over the budget is the document's failure, whichever range found it.
  if (budget.over()) return support::fail(std::string(kDocumentTextTooLargeText));
  for (auto& r : results) TRY(r);
  std::vector<PdfPageText> pages;
  pages.reserve(static_cast<size_t>(count));
  for (auto& part : ranges)
    for (auto& page : part) pages.push_back(std::move(page));
  return pages;
}

support::Result<std::unique_ptr<PdfFile>> PdfFile::open(const std::filesystem::path& path) {
  auto doc = TRY(load(path));
  return std::unique_ptr<PdfFile>(new PdfFile(doc.release()));
}

PdfFile::~PdfFile() { delete doc_; }

int PdfFile::page_count() const { return doc_->pages(); }

std::expected<GrayImage, PdfFile::RenderFailure> PdfFile::render_fitted(int index, int max_width,
                                                                        int max_height) const {
  std::unique_ptr<poppler::page> page(doc_->create_page(index));
  if (!page) return std::unexpected(RenderFailure::MissingPage);
  poppler::rectf box = page->page_rect(poppler::media_box);
  double w = box.width(), h = box.height();
  auto orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(w, h);
  if (!(w > 0) || !(h > 0)) return std::unexpected(RenderFailure::RenderFailed);
  double scale = std::min(max_width / w, max_height / h);
  double dpi = 72.0 * scale;

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return std::unexpected(RenderFailure::RenderFailed);
  GrayImage out;
  out.width = image.width();
  out.height = image.height();
  out.bytes_per_line = image.bytes_per_row();
  out.dpi = static_cast<int>(dpi + 0.5);
  const char* data = image.const_data();
  out.pixels.assign(data, data + static_cast<size_t>(out.bytes_per_line) * static_cast<size_t>(out.height));
  return out;
}

}  // namespace knowledge_parsing
