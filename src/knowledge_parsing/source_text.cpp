#include "knowledge_parsing/source_text.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "knowledge_ai/ocr_runtime.h"
#include "knowledge_ai/settings.h"
#include "knowledge_parsing/empty_page_ocr.h"
#include "knowledge_parsing/parser_calls.h"
#include "knowledge_parsing/text_layer.h"
#include "support/files.h"
#include "support/job_slots.h"

namespace knowledge_parsing {
namespace {

constexpr std::array<std::string_view, 10> kTextExtensions = {"txt", "csv",  "htm", "log",      "rst",
                                                              "xml", "json", "html", "md", "markdown"};
constexpr uint64_t kMaxTextBytes = 12ull * 1024 * 1024;
constexpr uint64_t kMaxTextLayerPdfBytes = 40ull * 1024 * 1024;
constexpr size_t kMinTextLayerChars = 20;
constexpr std::string_view kTextMethod = "本地文本提取";
constexpr std::string_view kTextLayerMethod = "PDF 内嵌文字";
constexpr std::string_view kThinTextLayerMethod = "PDF 内嵌文字（版面可能不完整）";

// Applied one after another over the whole text.
constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start);
  text = std::move(out);
}

ParseOutcome read_text_file(const std::filesystem::path& path, std::string_view extension, uint64_t size) {
  if (size > kMaxTextBytes) return support::fail(std::string(kTextFileTooLargeText));
  auto bytes = support::read_file(path);
  if (!bytes) return support::fail(fmt::format("读取文本失败: {}", bytes.error()));
  if (!support::is_valid_utf8(*bytes)) return support::fail(std::string(kNotUtf8Text));
  std::string text = extension == "htm" || extension == "html" || extension == "xml" ? strip_markup(*bytes)
                                                                                      : std::move(*bytes);
  return ParsedDocument{std::nullopt, std::move(text), std::string(kTextMethod)};
}

ParseOutcome pdf_text_layer_or_ocr(platform::App& app, const std::filesystem::path& path) {
  // A worker that fails fails the parse; a text layer that cannot be read
  // turns to OCR.
  auto pages = TRY(pdf_page_texts_in_worker(path));
  if (!pages) return run_local_ocr(app, path, "pdf", "auto");
  std::vector<std::string> reading, layout;
  for (auto& page : *pages) {
    reading.push_back(std::move(page.reading));
    layout.push_back(std::move(page.layout));
  }
  // Judged as laid out: in reading order every table cell stands on a line of
  // its own, and a good page with a table would look thin. Judged on the page
  // texts alone: the markers would make a long scan look like it has text.
  std::string judged = join_pdf_pages(layout);
  if (count_text_chars_outside_markers(judged) < kMinTextLayerChars) return run_local_ocr(app, path, "pdf", "auto");
  bool usable = embedded_text_is_usable(judged);
  if (!usable && knowledge_ai::paddle_ocr_status(app).installed) return run_local_ocr(app, path, "pdf", "paddle");
  // Scanned pages bound into a text PDF have no text layer of their own.
  auto warnings = recognise_empty_pages(path, reading);
  return ParsedDocument{reading.size(), join_pdf_pages(reading),
                        std::string(usable ? kTextLayerMethod : kThinTextLayerMethod), std::move(warnings)};
}

}  // namespace

bool is_lasting_failure(std::string_view error) {
  return error == kTextFileTooLargeText || error == kNotUtf8Text || error == kLockedPdfText;
}

std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      out += ' ';
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  for (const auto& [from, to] : kEntities) replace_all(out, from, to);
  return out;
}

ParseOutcome parse_source_file(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                               uint64_t size, const std::optional<std::string>& ocr_mode_override) {
  if (std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) != kTextExtensions.end())
    return read_text_file(path, extension, size);
  // Everything below can hold hundreds of megabytes while it runs.
  auto slot = support::heavy_job_slots().acquire();
  if (auto office = office_document_in_worker(path, extension)) {
    if (!*office) return support::fail(office->error());
    return std::optional<ParsedDocument>(std::move(**office));
  }

  std::string mode = ocr_mode_override ? *ocr_mode_override : knowledge_ai::load_knowledge_ai_settings(app).ocr_provider;
  mode = std::string(support::trim_unicode(mode));
  if (mode != "auto" && mode != "vision" && mode != "paddle")
    return support::fail(std::string(kUnsupportedOcrModeText));

  if (extension == "pdf" && size <= kMaxTextLayerPdfBytes && mode == "auto") return pdf_text_layer_or_ocr(app, path);
  return run_local_ocr(app, path, extension, mode);
}

}  // namespace knowledge_parsing
