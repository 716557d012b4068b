#pragma once
// Recognition through the PaddleOCR runner script of the OCR runtime.
#include <filesystem>
#include <string_view>

#include "knowledge_parsing/protocol/parsed_document.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_parsing {

inline constexpr std::string_view kPaddleMethod = "PaddleOCR 高质量本地识别";

// Runs the runner on the file and reads its answer.
[[nodiscard]] ParseOutcome run_paddle_ocr(platform::App& app, const std::filesystem::path& file);

// Reads the runner's standard output: the last result line wins. Nothing when
// it found too little text.
[[nodiscard]] ParseOutcome parse_runner_output(std::string_view stdout_text);

}  // namespace knowledge_parsing
