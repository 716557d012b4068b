#pragma once
// PDF files through poppler: the text layer page by page, and pages rendered
// to gray images for OCR.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "knowledge_parsing/protocol/parser_protocol.h"
#include "knowledge_parsing/protocol/pdf_page_text.h"
#include "support/result.h"

namespace poppler {
class document;
}

namespace knowledge_parsing {

// One text per page, in page order. Fails on a file poppler cannot open,
// with kLockedPdfText on one that needs a password, and with
// kDocumentTextTooLargeText as soon as the pages' texts together pass the
// budget. Pages are counted as they are read, never as the file declares.
[[nodiscard]] support::Result<std::vector<PdfPageText>> extract_pdf_page_texts(
    const std::filesystem::path& path, uint64_t text_budget = kMaxPdfTextBytes);

struct GrayImage {
  int width = 0;
  int height = 0;
  int bytes_per_line = 0;
  int dpi = 0;
  std::vector<unsigned char> pixels;
};

class PdfFile {
 public:
  // Fails when poppler cannot open the file, with kLockedPdfText when it
  // needs a password.
  [[nodiscard]] static support::Result<std::unique_ptr<PdfFile>> open(const std::filesystem::path& path);
  ~PdfFile();

  int page_count() const;
  enum class RenderFailure { MissingPage, RenderFailed };
  // Page `index` (from 0) rendered as large as fits into max_width by
  // max_height, keeping its proportions.
  [[nodiscard]] std::expected<GrayImage, RenderFailure> render_fitted(int index, int max_width, int max_height) const;

 private:
  explicit PdfFile(poppler::document* doc) : doc_(doc) {}
  poppler::document* doc_;
};

}  // namespace knowledge_parsing
