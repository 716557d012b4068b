#pragma once
// What an imported file is called: its record name and extension, the short
// summary of its text, and the safe form of its name for the stored copy.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace knowledge {

inline constexpr size_t kSummaryChars = 180;
inline constexpr size_t kSafeNameChars = 120;
// A stored copy is "{32-digit id}-{safe name}" and must fit one 255-byte
// file-name component.
inline constexpr size_t kSafeNameBytes = 255 - 33;

// Runs of Unicode white space folded to single spaces, ends dropped.
std::string fold_whitespace(std::string_view text);

// White-space runs folded to single spaces, cut to 180 characters with "…";
// "文件中没有可识别文字" when nothing is left.
std::string summarize_text(std::string_view text);

// Letters and digits of any script and "-._" stay, the rest becomes '_'; at
// most 120 characters and kSafeNameBytes bytes, cut on a character boundary
// (a short extension is kept when the byte cut applies); "material" when empty.
std::string sanitize_stored_name(std::string_view name);

// The last component as the record's name ("未命名材料" when not UTF-8).
std::string source_display_name(const std::filesystem::path& resolved);
// After the last '.', ASCII lower-cased; empty for ".profile", "README" or a
// name that is not UTF-8.
std::string source_extension(const std::filesystem::path& resolved);

}  // namespace knowledge
