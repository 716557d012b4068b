#pragma once
// The engine steps the text worker runs for this process, one request each.
// A worker that fails (cannot start, dies, answers beyond the cap) fails the
// step with the worker's own text, as its comment says.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "knowledge_parsing/protocol/parser_protocol.h"
#include "knowledge_parsing/protocol/pdf_page_text.h"

namespace knowledge_parsing {

// DOCX, PPTX and XLSX text; none for any other extension.
std::optional<support::Result<ParsedDocument>> office_document_in_worker(const std::filesystem::path& path,
                                                                         std::string_view extension);

// The PDF's text layer page by page. None when the file cannot be read that
// way (the caller turns to OCR); the error is the worker's.
[[nodiscard]] support::Result<std::optional<std::vector<PdfPageText>>> pdf_page_texts_in_worker(
    const std::filesystem::path& path);

// Tesseract on an image, or on a scanned PDF page by page; nothing when it
// found no text.
[[nodiscard]] ParseOutcome recognise_image_in_worker(const std::filesystem::path& path);
[[nodiscard]] ParseOutcome recognise_pdf_in_worker(const std::filesystem::path& path);

// The text of each listed PDF page, or why it has none; the worker's error
// stands for every page.
std::vector<support::Result<std::string>> recognise_pdf_pages_in_worker(const std::filesystem::path& path,
                                                                        const std::vector<int>& indexes);

// Whether the image's header declares a size Tesseract may decode.
[[nodiscard]] support::Status check_image_header_in_worker(const std::filesystem::path& path);

// Builds a Tesseract engine to see whether both languages load.
[[nodiscard]] support::Result<LanguageProbe> probe_languages_in_worker();

}  // namespace knowledge_parsing
