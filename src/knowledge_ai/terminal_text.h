#pragma once
#include <string>
#include <string_view>

namespace knowledge_ai {

// Drops every ESC '[' ... sequence through its first ASCII letter (to the
// end when no letter follows); any other ESC stays.
std::string strip_terminal_sequences(std::string_view text);

}  // namespace knowledge_ai
