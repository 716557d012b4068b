#pragma once
// The Python script that runs PaddleOCR for us: "runner.py <file>" prints one
// "TAVO_ZEDA_OCR_RESULT={...}" line; "runner.py --warmup" loads the models.
#include <string_view>

namespace knowledge_ai {

extern const std::string_view kRunnerScript;

}  // namespace knowledge_ai
