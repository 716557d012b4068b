#pragma once
#include <string>
#include <string_view>

namespace knowledge_parsing {

// The lines of the text trimmed, empty ones dropped, joined with '\n'.
std::string join_trimmed_lines(std::string_view text);

}  // namespace knowledge_parsing
