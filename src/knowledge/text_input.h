#pragma once
// The argument checks every knowledge command makes.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace knowledge {

// Non-empty ASCII letters, digits and '-'; not trimmed, no length limit.
[[nodiscard]] support::Status validate_knowledge_id(std::string_view id);

// The trimmed text, or "{label}不能为空" / "{label}不能超过 {max} 个字符".
[[nodiscard]] support::Result<std::string> validate_text_input(std::string_view text, size_t max_chars,
                                                               std::string_view label);

}  // namespace knowledge
