#pragma once
// Recognising the text of images and scanned PDFs on this machine: PaddleOCR
// through its runner, or Tesseract in a text worker.
#include <filesystem>
#include <string_view>

#include "knowledge_parsing/protocol/parsed_document.h"

namespace platform {
class App;
}

namespace knowledge_parsing {

// mode: "paddle", "auto" (PaddleOCR when installed) or "vision" (Tesseract,
// which handles images and PDFs and gives nothing for other files).
ParseOutcome run_local_ocr(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                           std::string_view mode);

bool is_image_extension(std::string_view extension);

}  // namespace knowledge_parsing
