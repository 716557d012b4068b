#pragma once
// Collecting the visible text of Office XML parts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace knowledge_parsing {

// Text of every t element; the end of an element named in `break_names`
// ends a line. Errors: "解析 Office XML 失败: {}", "还原 Office 文字失败: {}".
[[nodiscard]] support::Result<std::string> extract_office_xml_text(std::string_view xml,
                                                                   const std::vector<std::string_view>& break_names);

// A workbook's shared strings in document order. Error: "解析 XLSX 共享文字失败: {}".
[[nodiscard]] support::Result<std::vector<std::string>> parse_shared_strings(std::string_view xml);

// One sheet's cell values: tabs between the values of a row, a line per row,
// trimmed; none once the text passes `max_bytes` (shared strings let a small
// sheet name the same long text many times). Error: "解析 XLSX 工作表失败: {}".
[[nodiscard]] support::Result<std::optional<std::string>> extract_sheet_text(std::string_view xml,
                                                                            const std::vector<std::string>& shared,
                                                                            size_t max_bytes);

}  // namespace knowledge_parsing
