#pragma once
// Recognising the text of images and scanned PDFs on this machine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_parsing/parsed_document.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_parsing {

// A document, nothing (no engine handles the file), or an error text.
using ParseOutcome = support::Result<std::optional<ParsedDocument>>;

inline constexpr std::string_view kTesseractImageMethod = "Tesseract 本地 OCR";
inline constexpr std::string_view kTesseractPdfMethod = "poppler + Tesseract 本地 OCR";
inline constexpr int kMaxScannedPages = 120;
// A PDF page is rendered as large as fits into this box before recognition.
inline constexpr int kOcrRenderWidth = 1800;
inline constexpr int kOcrRenderHeight = 2400;

// mode: "paddle", "auto" (PaddleOCR when installed) or "vision" (Tesseract).
ParseOutcome run_local_ocr(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                           std::string_view mode);

// The Tesseract engine alone.
ParseOutcome run_tesseract_ocr(const std::filesystem::path& path, std::string_view extension);

// One worker's reader of pages: the text of page `index` (from 0) or its error.
using PageReader = std::function<support::Result<std::string>(int index)>;

// Pages 0..count-1 over up to `workers` threads, each with its own reader.
// Every page a worker takes is finished; after a failure no page is taken, and
// the first failure in page order (or a reader that could not be made) is the
// result. Never a shortened list.
[[nodiscard]] support::Result<std::vector<std::string>> read_pages_in_parallel(
    int count, unsigned workers, const std::function<support::Result<PageReader>()>& make_reader);

}  // namespace knowledge_parsing
