#pragma once
// What the page does with one imported source: read its text, find its
// stored PDF, extract its text again, remove it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

[[nodiscard]] support::Result<std::string> read_source_text(platform::App& app, const std::string& source_id);

// The absolute path of the stored copy of a PDF source.
[[nodiscard]] support::Result<std::string> source_preview_path(platform::App& app, const std::string& source_id);

// A reprocess that found no text either.
inline constexpr std::string_view kStillNoTextText = "仍然无法从该文件识别文字";

// Extracts the stored copy again (`ocr_mode` overrides the settings' OCR
// mode) and answers the library's sources. When no text comes of it the
// answer is the failure, a source with text keeps it, and one without
// records this build's outcome as an import would (one waiting for OCR keeps
// waiting after a failure a retry may mend).
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> reprocess_source(platform::App& app,
                                                                             const std::string& source_id,
                                                                             const std::optional<std::string>& ocr_mode);

// Drops the source with its stored files and its cards; answers the
// library's remaining sources.
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> remove_source(platform::App& app,
                                                                          const std::string& source_id);

}  // namespace knowledge
