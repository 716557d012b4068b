#pragma once
// A source's extracted text, "libraries/{library}/content/{source}.txt".
#include <filesystem>
#include <string>
#include <string_view>

#include "knowledge/records.h"
#include "support/result.h"

namespace knowledge {

std::string content_rel_path(const KnowledgeSource& source);

// Writes "<path>.tmp" and renames it over the path; the error is the bare
// system error text.
[[nodiscard]] support::Status replace_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace knowledge
