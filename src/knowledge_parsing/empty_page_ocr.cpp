/*
 * Fills the text-less pages of a PDF by OCR and turns the pages it could not fill into warnings.
 * recognise_empty_pages finds the blank pages and sends at most kMaxScannedPages of them to the
 * worker. It writes each recognised text back into its page and records each miss with its reason
 * in Misses. Misses then gives one warning per reason, with page numbers that format_page_list
 * writes as runs.
 */
#include "knowledge_parsing/empty_page_ocr.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "knowledge_parsing/parser_calls.h"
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
  // A page holding only whitespace counts as empty; indices are kept zero-based here and reported
  // one-based.
  for (size_t i = 0; i < pages.size(); ++i)
    if (support::trim_unicode(pages[i]).empty()) empty.push_back(static_cast<int>(i));
  if (empty.empty()) return {};

  Misses misses;
  size_t asked = std::min(empty.size(), static_cast<size_t>(kMaxScannedPages));
  // The loop below reads texts[n] as the answer for empty[n], one entry per asked page in the same
  // order.
  auto texts = recognise_pdf_pages_in_worker(path, std::vector<int>(empty.begin(), empty.begin() + static_cast<std::ptrdiff_t>(asked)));
  for (size_t n = 0; n < empty.size(); ++n) {
    auto index = static_cast<size_t>(empty[n]);
    // Pages past the cap are never sent and share one warning that names the cap.
    if (n >= asked) {
      misses.add(fmt::format("当前单次最多识别 {} 页", kMaxScannedPages), index + 1);
    } else if (texts[n]) {
      pages[index] = std::move(*texts[n]);
    } else {
      misses.add(texts[n].error(), index + 1);
    }
  }
  return misses.warnings();
}

}  // namespace knowledge_parsing
