#pragma once
// The text of one source file and the way it was obtained.
#include <cstdint>
#include <optional>
#include <string>

namespace knowledge_parsing {

struct ParsedDocument {
  std::optional<uint64_t> page_count;  // pages, slides or sheets; none for text files
  std::string text;
  std::string method;  // stored as the source's parse method
};

}  // namespace knowledge_parsing
