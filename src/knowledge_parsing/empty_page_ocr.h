#pragma once
// Local OCR for the pages of a text PDF that have no text of their own, such
// as a scanned page bound into a written report.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace knowledge_parsing {

// Recognises, in a text worker, each page whose text is empty after trimming
// (at most kMaxScannedPages of them) and puts the text in its place. Gives
// one warning per reason that left pages without text, naming them.
std::vector<std::string> recognise_empty_pages(const std::filesystem::path& path, std::vector<std::string>& pages);

// Page numbers from 1, ascending: "2、5-7、10".
std::string format_page_list(const std::vector<size_t>& numbers);

}  // namespace knowledge_parsing
