#pragma once
// One child process of the OCR runtime installation, run to its end.
#include <string_view>

#include "support/process.h"
#include "support/result.h"

namespace knowledge_ai {

// Succeeds on exit status 0. Otherwise "{label}失败: {detail}", the detail
// being the trimmed standard error (or, when that is empty, standard output),
// cut to 900 characters.
[[nodiscard]] support::Status run_install_step(support::ProcessSpec command, std::string_view label);

}  // namespace knowledge_ai
