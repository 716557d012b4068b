#include "knowledge_parsing/engines/tesseract_reader.h"

#include <algorithm>
#include <vector>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "knowledge_parsing/engines/text_lines.h"
#include "support/files.h"

namespace knowledge_parsing {
namespace {

constexpr int kUnknownResolution = 300;

// Init succeeds when any one of the languages loads: ask which did.
bool init_both_languages(tesseract::TessBaseAPI& api) {
  if (api.Init(nullptr, kTesseractLanguages, tesseract::OEM_LSTM_ONLY) != 0) return false;
  std::vector<std::string> loaded;
  api.GetLoadedLanguagesAsVector(&loaded);
  auto has = [&](const char* language) { return std::find(loaded.begin(), loaded.end(), language) != loaded.end(); };
  return has("chi_sim") && has("eng");
}

}  // namespace

void limit_openmp_to_one_thread() {
  static std::once_flag once;
  // For child processes and for an OpenMP runtime that is loaded later.
  std::call_once(once, [] {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    setMsgSeverity(L_SEVERITY_NONE);  // unreadable images are reported as results
  });
  // The thread limit itself is read only when the OpenMP runtime loads, which
  // is before main; no active parallel level makes every region serial.
  omp_set_max_active_levels(0);
  omp_set_num_threads(1);
}

support::Result<std::unique_ptr<TesseractReader>> TesseractReader::create() {
  limit_openmp_to_one_thread();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The data path of the distribution's language packages is found by itself.
  // Chinese pages read with the English model alone come out as confident
  // garbage, so a missing language is a missing reader.
  if (!init_both_languages(*api)) return support::fail("Tesseract 无法加载 chi_sim+eng 语言数据");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  api->SetVariable("debug_file", "/dev/null");
  return std::unique_ptr<TesseractReader>(new TesseractReader(api.release()));
}

LanguageProbe probe_tesseract_languages() {
  limit_openmp_to_one_thread();
  tesseract::TessBaseAPI api;
  LanguageProbe probe;
  probe.present = init_both_languages(api);
  if (probe.present && api.GetDatapath()) probe.data_dir = api.GetDatapath();
  api.End();
  return probe;
}

support::Status check_image_header(const std::filesystem::path& path) {
  limit_openmp_to_one_thread();  // leptonica quiet: an unreadable header is reported as a result
  l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bits, &samples, &colormap) != 0)
    return support::fail(std::string(kUnreadableImageText));
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxImagePixels)
    return support::fail(fmt::format("图片尺寸过大（{}×{} 像素），已停止识别", width, height));
  return {};
}

TesseractReader::~TesseractReader() {
  api_->End();
  delete api_;
}

support::Result<std::string> TesseractReader::recognise() {
  limit_openmp_to_one_thread();
  char* raw = api_->GetUTF8Text();
  if (!raw) return support::fail("Tesseract 没有返回文字识别结果");
  std::string text = join_trimmed_lines(support::utf8_lossy(raw));
  delete[] raw;
  return text;
}

support::Result<std::string> TesseractReader::read(const GrayImage& image) {
  api_->SetImage(image.pixels.data(), image.width, image.height, 1, image.bytes_per_line);
  api_->SetSourceResolution(image.dpi > 0 ? image.dpi : kUnknownResolution);
  return recognise();
}

support::Result<std::string> TesseractReader::read_file(const std::filesystem::path& path) {
  TRY(check_image_header(path));
  Pix* pix = pixRead(path.c_str());
  if (!pix) return support::fail(std::string(kUnreadableImageText));
  int dpi = pixGetXRes(pix);
  api_->SetImage(pix);
  api_->SetSourceResolution(dpi > 0 ? dpi : kUnknownResolution);
  auto text = recognise();
  pixDestroy(&pix);
  return text;
}

}  // namespace knowledge_parsing
