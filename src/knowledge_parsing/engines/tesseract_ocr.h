#pragma once
// Recognising images and scanned PDF pages with Tesseract, pages spread over
// threads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_parsing/protocol/parser_protocol.h"
#include "support/result.h"

namespace knowledge_parsing {

inline constexpr std::string_view kTesseractImageMethod = "Tesseract 本地 OCR";
inline constexpr std::string_view kTesseractPdfMethod = "poppler + Tesseract 本地 OCR";
// A PDF page is rendered as large as fits into this box before recognition.
inline constexpr int kOcrRenderWidth = 1800;
inline constexpr int kOcrRenderHeight = 2400;

// One image: its lines, or nothing when none were found.
[[nodiscard]] ParseOutcome recognise_image(const std::filesystem::path& path);

// A scanned PDF of at most kMaxScannedPages pages, page by page under markers;
// nothing when too little text was found (blank pages).
[[nodiscard]] ParseOutcome recognise_pdf(const std::filesystem::path& path);

// The text of each listed page (from 0) of a PDF, one at a time, or why it
// has none. A reader or document that cannot be had fails every page.
std::vector<support::Result<std::string>> recognise_pdf_pages(const std::filesystem::path& path,
                                                              const std::vector<int>& indexes);

// One worker's reader of pages: the text of page `index` (from 0) or its error.
using PageReader = std::function<support::Result<std::string>(int index)>;

// Pages 0..count-1 over up to `workers` threads, each with its own reader;
// when fewer threads can be started, fewer read (at least the calling one).
// Every page a worker takes is finished; after a failure no page is taken,
// and the first failure in page order (or a reader that could not be made)
// is the result. Never a shortened list.
[[nodiscard]] support::Result<std::vector<std::string>> read_pages_in_parallel(
    int count, unsigned workers, const std::function<support::Result<PageReader>()>& make_reader);

}  // namespace knowledge_parsing
