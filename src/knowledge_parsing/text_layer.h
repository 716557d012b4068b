#pragma once
// Judging and joining the text layer of a PDF.
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_parsing {

// "\n\n--- 第 {} 页 ---\n\n{}" for every page, texts trimmed.
std::string join_pdf_pages(const std::vector<std::string>& pages);

// True when the text layer is good enough to keep instead of OCR.
bool embedded_text_is_usable(std::string_view text);

// Non-white-space characters outside the page marker lines.
size_t count_text_chars_outside_markers(std::string_view text);

}  // namespace knowledge_parsing
