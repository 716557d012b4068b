#pragma once
// Turning one stored source file into plain text: text and markup read
// directly, Office documents, the PDF text layer, and OCR for the rest. The
// document and OCR engines run in a text worker (parser_pool.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge_parsing/local_ocr.h"
#include "knowledge_parsing/protocol/parsed_document.h"

namespace platform {
class App;
}

namespace knowledge_parsing {

// Errors that trying again cannot change: the file itself gives no text
// (kLockedPdfText is another).
inline constexpr std::string_view kTextFileTooLargeText = "文本文件超过 12 MB 上限，无法提取文字";
inline constexpr std::string_view kNotUtf8Text = "文件不是 UTF-8 编码的文本，无法提取文字";
bool is_lasting_failure(std::string_view error);
// The OCR mode asked for is none of the three: the request's fault, not the
// file's.
inline constexpr std::string_view kUnsupportedOcrModeText = "不支持的 OCR 处理方式";

// extension: lower case, no dot. size: as the caller measured it.
// ocr_mode_override: absent for an import, the page's choice for a reprocess.
ParseOutcome parse_source_file(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                               uint64_t size, const std::optional<std::string>& ocr_mode_override);

// Drops tags (each '>' leaves a space) and decodes five entities.
std::string strip_markup(std::string_view text);

}  // namespace knowledge_parsing
