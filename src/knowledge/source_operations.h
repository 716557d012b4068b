#pragma once
// What the page does with one imported source: read its text, find its
// stored PDF, extract its text again, remove it.
#include <optional>
#include <string>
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

// Extracts the stored copy again (`ocr_mode` overrides the settings' OCR
// mode) and answers the library's sources. Nothing changes when no text is
// found.
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> reprocess_source(platform::App& app,
                                                                             const std::string& source_id,
                                                                             const std::optional<std::string>& ocr_mode);

// Drops the source with its stored files and its cards; answers the
// library's remaining sources.
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> remove_source(platform::App& app,
                                                                          const std::string& source_id);

}  // namespace knowledge
