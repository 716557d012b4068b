#pragma once
// Text recognition with the Tesseract library, Chinese and English models.
// One reader per thread: an instance is not safe to share.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "support/result.h"

namespace tesseract {
class TessBaseAPI;
}

namespace knowledge_parsing {

inline constexpr const char* kTesseractLanguages = "chi_sim+eng";
// Larger images are refused from their header, before they are decoded.
inline constexpr uint64_t kMaxImagePixels = 60'000'000;

class TesseractReader {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<TesseractReader>> create();
  ~TesseractReader();

  // The recognised lines, trimmed, empty ones dropped, joined with '\n'.
  [[nodiscard]] support::Result<std::string> read(const GrayImage& image);
  [[nodiscard]] support::Result<std::string> read_file(const std::filesystem::path& path);

 private:
  explicit TesseractReader(tesseract::TessBaseAPI* api) : api_(api) {}
  support::Result<std::string> recognise();
  tesseract::TessBaseAPI* api_;
};

// Whether a reader can be made (both languages load) and from which folder;
// every call builds an engine to find out.
LanguageProbe probe_tesseract_languages();

// A small compressed file can declare a huge canvas: the header is read and
// the size judged before anything is decoded. "无法读取该图片文件" or
// "图片尺寸过大（{}×{} 像素），已停止识别".
[[nodiscard]] support::Status check_image_header(const std::filesystem::path& path);

// Tesseract's own OpenMP threads make it many times slower when several
// readers run side by side: pages are spread over threads instead. Applies
// to the calling thread.
void limit_openmp_to_one_thread();

}  // namespace knowledge_parsing
