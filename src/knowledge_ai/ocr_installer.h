#pragma once
// Installing or repairing the PaddleOCR runtime: uv, a managed Python 3.12
// environment, the pinned packages, the runner script and a warm-up run.
#include "knowledge_ai/ocr_runtime.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr std::string_view kOcrInstallJobPrefix = "OCR 安装任务异常结束: {}";

// The status after installation, or the first failing step's text. Only one
// installation runs at a time; a second one is refused while it does.
[[nodiscard]] support::Result<PaddleOcrStatus> install_paddle_ocr(platform::App& app);

// The job of the page command `knowledge_ocr_install` (no arguments).
[[nodiscard]] support::Result<support::Json> knowledge_ocr_install(platform::App& app);

}  // namespace knowledge_ai
