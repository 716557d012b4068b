#pragma once
// The text of one source file and the way it was obtained.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace knowledge_parsing {

struct ParsedDocument {
  std::optional<uint64_t> page_count;  // pages, slides or sheets; none for text files
  std::string text;
  std::string method;  // stored as the source's parse method
  std::vector<std::string> warnings{};  // parts left without text, each read after "{name} 已识别，但"
};

// A document, nothing (no engine handles the file), or an error text.
using ParseOutcome = support::Result<std::optional<ParsedDocument>>;

}  // namespace knowledge_parsing
