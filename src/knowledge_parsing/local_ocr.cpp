/*
 * Chooses how a file is recognised: PaddleOCR's runner when the mode asks for it, or under "auto"
 * when it is installed; otherwise Tesseract in a worker for images and PDFs, and no outcome for
 * other extensions.
 */
#include "knowledge_parsing/local_ocr.h"

#include <algorithm>
#include <array>

#include "knowledge_ai/ocr_runtime.h"
#include "knowledge_parsing/paddle_runner.h"
#include "knowledge_parsing/parser_calls.h"

namespace knowledge_parsing {
namespace {

constexpr std::array<std::string_view, 10> kImageExtensions = {"png", "jpg",  "jpeg", "tif",  "tiff",
                                                               "bmp", "gif",  "heic", "heif", "webp"};

}  // namespace

// Matching is exact and case-sensitive, so "PNG" is not an image here.
bool is_image_extension(std::string_view extension) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end();
}

ParseOutcome run_local_ocr(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                           std::string_view mode) {
  // Any other mode, "vision" included, takes the Tesseract branch.
  bool paddle = mode == "paddle" || (mode == "auto" && knowledge_ai::paddle_ocr_status(app).installed);
  if (paddle) {
    // The runner decodes what this machine's header reader cannot (HEIC);
    // what it can read is held to the same size.
    if (is_image_extension(extension))
      if (auto header = check_image_header_in_worker(path); !header && header.error() != kUnreadableImageText)
        return support::fail(header.error());
    return run_paddle_ocr(app, path);
  }
  if (is_image_extension(extension)) return recognise_image_in_worker(path);
  if (extension == "pdf") return recognise_pdf_in_worker(path);
  return std::nullopt;
}

}  // namespace knowledge_parsing
