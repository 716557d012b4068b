#pragma once
#include <cstdint>
#include <string_view>

namespace knowledge {

// Occurrences of `term` in `text`, left to right without overlap ("aa"
// occurs twice in "aaaa"); 0 for an empty term.
uint64_t count_occurrences(std::string_view text, std::string_view term);

}  // namespace knowledge
