/*
 * Locates the PaddleOCR runtime folder under the application data folder and reports its state.
 * paddle_ocr_status always adds up the folder's bytes. When both the venv interpreter and the
 * runner script are regular files, it also asks the interpreter for the package version, and a
 * non-empty version is what marks the runtime as installed. The probe is costly, so probed_version
 * keeps one answer keyed by the folder and the file stamps of both files, under a mutex that also
 * lets only one probe run at a time. The folder helpers here are also used by the installer and by
 * the settings code.
 */
#include "knowledge_ai/ocr_runtime.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "support/file_stamp.h"
#include "support/files.h"
#include "support/process.h"

namespace knowledge_ai {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kModelLabel = "PP-OCRv6-small · ONNX Runtime";
constexpr std::string_view kModelLabelWithoutFolder = "PP-OCRv6-small";
constexpr const char* kVersionProbe = "import paddleocr; print(paddleocr.__version__)";

// Returns an empty string when the probe fails: the process cannot run, it ends by a signal, or it
// exits non-zero. The output is trimmed, so a trailing newline is not part of the version.
std::string run_version_probe(const fs::path& dir) {
  support::ProcessSpec spec;
  spec.program = runtime_python(dir).string();
  spec.args = {"-c", kVersionProbe};
  // With stdin set to null, the interpreter never waits for input from the caller.
  spec.stdin_null = true;
  auto run = support::run_and_capture(std::move(spec));
  if (run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0)
    return std::string(support::trim_unicode(support::utf8_lossy(run->out)));
  return {};
}

// Importing the OCR package takes seconds and hundreds of megabytes: one
// probe at a time, its answer kept while the interpreter and the runner are
// the same files.
std::string probed_version(const fs::path& dir, bool fresh) {
  // Identifies what the cached answer was computed for; the defaulted == compares all three
  // members, so a different folder, or a changed stamp on either file, misses the cache.
  struct Stamp {
    fs::path dir;
    support::FileStamp python;
    support::FileStamp runner;
    bool operator==(const Stamp&) const = default;
  };
  static std::mutex mutex;
  // Holds only the latest probe. A failed probe is cached as an empty version too, until a stamp
  // changes or fresh is set.
  static std::optional<std::pair<Stamp, std::string>> answer;
  std::lock_guard lock(mutex);
  Stamp now{dir, support::stamp_file(runtime_python(dir)), support::stamp_file(runtime_runner(dir))};
  if (!fresh && answer && answer->first == now) return answer->second;
  answer.emplace(now, run_version_probe(dir));
  return answer->second;
}

}  // namespace

support::Result<fs::path> ocr_runtime_dir(platform::App& app) {
  auto data = app.app_data_dir();
  if (!data) return support::fail(fmt::format("无法定位高质量 OCR 组件目录: {}", kNoDataDirText));
  return *data / "knowledge" / "ocr-runtime";
}

std::vector<std::pair<std::string, std::string>> runner_environment(const fs::path& dir) {
  // The two model-source values match what the runner script sets with setdefault; this list also
  // points the model cache at dir/models for both warm-up and recognition.
  return {{"PADDLE_PDX_CACHE_HOME", (dir / "models").string()},
          {"PADDLE_PDX_MODEL_SOURCE", "BOS"},
          {"PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "True"}};
}

support::Json to_json(const PaddleOcrStatus& status) {
  support::Json out = support::Json::object();
  out["installed"] = status.installed;
  out["runtimeBytes"] = status.runtime_bytes;
  out["version"] = status.version;
  out["model"] = status.model;
  return out;
}

support::Status create_knowledge_folder(const fs::path& knowledge_dir, const fs::path& target) {
  std::error_code ec;
  // Only the parent of knowledge_dir is created with default permissions. knowledge_dir itself is
  // made by mkdir below, so it gets mode 0700 when this call creates it, while an existing folder
  // keeps its mode.
  fs::create_directories(knowledge_dir.parent_path(), ec);
  if (ec) return support::fail(support::os_error_text(ec.value()));
  if (::mkdir(knowledge_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return support::fail(support::os_error_text(errno));
  // target may equal knowledge_dir, as in the settings save; the folder is then already present
  // and nothing more is created.
  fs::create_directories(target, ec);
  if (ec) return support::fail(support::os_error_text(ec.value()));
  return {};
}

bool regular_file_exists(const fs::path& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts; a missing path or a folder
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  // A missing or unreadable folder counts as 0 bytes.
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    // An iteration error stops the walk and keeps the sum counted so far.
    if (ec) break;
    struct stat st;
    // lstat does not follow links, so a link adds its own size and a linked folder is never walked
    // into, which also rules out loops through links.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += folder_bytes(it->path());
    else
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

PaddleOcrStatus paddle_ocr_status(platform::App& app, bool fresh) {
  auto dir = ocr_runtime_dir(app);
  // Without a data folder nothing can be probed: the status is not installed, has 0 bytes and
  // carries the shorter model label.
  if (!dir) return PaddleOcrStatus{false, 0, "", std::string(kModelLabelWithoutFolder)};
  PaddleOcrStatus status;
  status.model = kModelLabel;
  if (regular_file_exists(runtime_python(*dir)) && regular_file_exists(runtime_runner(*dir)))
    status.version = probed_version(*dir, fresh);
  status.runtime_bytes = folder_bytes(*dir);
  // Installed means only that the probe returned a version; the byte count is reported either way,
  // so a half-finished install still shows its size.
  status.installed = !status.version.empty();
  return status;
}

}  // namespace knowledge_ai
