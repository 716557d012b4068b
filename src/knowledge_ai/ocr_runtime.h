#pragma once
// The private PaddleOCR runtime folder, its runner contract and its status.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr std::string_view kRunnerResultPrefix = "TAVO_ZEDA_OCR_RESULT=";

// The framework's text when it cannot name the per-user data folder.
inline constexpr std::string_view kNoDataDirText = "no per-user data folder (neither XDG_DATA_HOME nor HOME is set)";

// "knowledge/ocr-runtime" in the application data folder, or
// "无法定位高质量 OCR 组件目录: {}".
[[nodiscard]] support::Result<std::filesystem::path> ocr_runtime_dir(platform::App& app);

inline std::filesystem::path runtime_python(const std::filesystem::path& dir) { return dir / "venv/bin/python3"; }
inline std::filesystem::path runtime_runner(const std::filesystem::path& dir) { return dir / "runner.py"; }

// The environment the runner script gets, for recognition and warm-up alike.
std::vector<std::pair<std::string, std::string>> runner_environment(const std::filesystem::path& dir);

struct PaddleOcrStatus {
  bool installed = false;
  uint64_t runtime_bytes = 0;
  std::string version;
  std::string model;
};

support::Json to_json(const PaddleOcrStatus& status);

// Probes the runtime's interpreter for the PaddleOCR version. Never fails.
// The version is probed again only when the interpreter or the runner file
// changed, or when `fresh` asks (the installer's self-check).
PaddleOcrStatus paddle_ocr_status(platform::App& app, bool fresh = false);

// Creates `target` and its missing parents; the "knowledge" folder itself,
// when this creates it, is private to the user (0700). The error is the
// system's text.
[[nodiscard]] support::Status create_knowledge_folder(const std::filesystem::path& knowledge_dir,
                                                      const std::filesystem::path& target);

// Regular file, symbolic links followed.
bool regular_file_exists(const std::filesystem::path& path);

// Total size of a folder: entries are not followed, unreadable ones add 0.
uint64_t folder_bytes(const std::filesystem::path& dir);

}  // namespace knowledge_ai
