#include "knowledge_parsing/tesseract_reader.h"

#include <algorithm>
#include <vector>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "knowledge_parsing/text_lines.h"
#include "support/file_stamp.h"
#include "support/files.h"
#include "support/job_slots.h"

namespace knowledge_parsing {
namespace {

constexpr int kUnknownResolution = 300;
// Where the distribution's language packages put the data, until a loaded
// engine names its own folder.
constexpr const char* kPackagedDataDir = "/usr/share/tesseract-ocr/5/tessdata/";

std::atomic<size_t> engines_made{0};

// Init succeeds when any one of the languages loads: ask which did.
bool init_both_languages(tesseract::TessBaseAPI& api) {
  engines_made.fetch_add(1, std::memory_order_relaxed);
  if (api.Init(nullptr, kTesseractLanguages, tesseract::OEM_LSTM_ONLY) != 0) return false;
  std::vector<std::string> loaded;
  api.GetLoadedLanguagesAsVector(&loaded);
  auto has = [&](const char* language) { return std::find(loaded.begin(), loaded.end(), language) != loaded.end(); };
  return has("chi_sim") && has("eng");
}

// What the answer depends on: the data folder chosen and its two language files.
struct DataStamp {
  std::optional<std::string> prefix;  // TESSDATA_PREFIX
  std::string dir;
  support::FileStamp chinese;
  support::FileStamp english;
  bool operator==(const DataStamp&) const = default;
};

DataStamp stamp_data(const std::string& engine_dir) {
  DataStamp stamp;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX")) stamp.prefix = prefix;
  stamp.dir = stamp.prefix && !stamp.prefix->empty() ? *stamp.prefix
              : engine_dir.empty()                    ? std::string(kPackagedDataDir)
                                                      : engine_dir;
  stamp.chinese = support::stamp_file(std::filesystem::path(stamp.dir) / "chi_sim.traineddata");
  stamp.english = support::stamp_file(std::filesystem::path(stamp.dir) / "eng.traineddata");
  return stamp;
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

bool tesseract_languages_present() {
  // One probe at a time, and only when the data changed since the last one:
  // every engine holds both language models in memory.
  static std::mutex mutex;
  static std::optional<std::pair<DataStamp, bool>> answer;
  static std::string engine_dir;
  {
    std::lock_guard lock(mutex);
    if (answer && answer->first == stamp_data(engine_dir)) return answer->second;
  }
  // The slot before the lock: whoever holds the lock never waits for a slot,
  // so a parse that holds a slot and asks here cannot be stuck behind it.
  auto slot = support::heavy_job_slots().acquire();
  std::lock_guard lock(mutex);
  DataStamp before = stamp_data(engine_dir);
  if (answer && answer->first == before) return answer->second;
  limit_openmp_to_one_thread();
  tesseract::TessBaseAPI api;
  bool present = init_both_languages(api);
  bool prefix_decides = before.prefix && !before.prefix->empty();
  if (present && !prefix_decides && api.GetDatapath()) engine_dir = api.GetDatapath();
  api.End();
  // Stamped before the probe, so a change during it is seen next time; a
  // folder first learnt from the engine is stamped now.
  DataStamp after = stamp_data(engine_dir);
  answer.emplace(after.dir == before.dir ? before : after, present);
  return present;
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

size_t tesseract_engines_made() { return engines_made.load(std::memory_order_relaxed); }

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
