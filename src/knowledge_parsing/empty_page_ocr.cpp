#include "knowledge_parsing/empty_page_ocr.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "knowledge_parsing/local_ocr.h"
#include "knowledge_parsing/pdf_document.h"
#include "knowledge_parsing/tesseract_reader.h"
#include "support/files.h"
#include "support/result.h"

namespace knowledge_parsing {
namespace {

// Pages left without text, grouped by the reason, in the order met.
class Misses {
 public:
  void add(std::string reason, size_t number) {
    for (auto& [known, numbers] : groups_)
      if (known == reason) return numbers.push_back(number);
    groups_.push_back({std::move(reason), {number}});
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& [reason, numbers] : groups_)
      out.push_back(fmt::format("第 {} 页没有文字层，本地 OCR 未能识别: {}", format_page_list(numbers), reason));
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::vector<size_t>>> groups_;
};

support::Result<std::string> recognise_page(const PdfFile& pdf, TesseractReader& reader, int index) {
  auto image = pdf.render_fitted(index, kOcrRenderWidth, kOcrRenderHeight);
  if (!image)
    return support::fail(image.error() == PdfFile::RenderFailure::MissingPage ? "poppler 无法读取该页"
                                                                               : "poppler 无法渲染该页");
  return reader.read(*image);
}

}  // namespace

std::string format_page_list(const std::vector<size_t>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size();) {
    size_t end = i;
    while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) ++end;
    if (!out.empty()) out += "、";
    out += end == i ? fmt::format("{}", numbers[i]) : fmt::format("{}-{}", numbers[i], numbers[end]);
    i = end + 1;
  }
  return out;
}

std::vector<std::string> recognise_empty_pages(const std::filesystem::path& path, std::vector<std::string>& pages) {
  std::vector<int> empty;
  for (size_t i = 0; i < pages.size(); ++i)
    if (support::trim_unicode(pages[i]).empty()) empty.push_back(static_cast<int>(i));
  if (empty.empty()) return {};

  Misses misses;
  // Opened only for a document that has such pages: an engine is heavy.
  std::unique_ptr<PdfFile> pdf = PdfFile::open(path);
  support::Result<std::unique_ptr<TesseractReader>> reader = support::fail("poppler 无法打开该 PDF");
  if (pdf) reader = TesseractReader::create();
  for (size_t n = 0; n < empty.size(); ++n) {
    int index = empty[n];
    auto number = static_cast<size_t>(index) + 1;
    if (n >= static_cast<size_t>(kMaxScannedPages)) {
      misses.add(fmt::format("当前单次最多识别 {} 页", kMaxScannedPages), number);
      continue;
    }
    auto text = reader ? recognise_page(*pdf, **reader, index) : support::fail(reader.error());
    if (text)
      pages[static_cast<size_t>(index)] = std::move(*text);
    else
      misses.add(text.error(), number);
  }
  return misses.warnings();
}

}  // namespace knowledge_parsing
