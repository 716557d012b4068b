#pragma once
#include <string>

namespace knowledge_parsing {

// The text layer of one PDF page, read two ways.
struct PdfPageText {
  std::string reading;  // in the order a reader follows, columns one after another: stored
  std::string layout;   // line by line as laid out on the page: judged for quality
};

}  // namespace knowledge_parsing
