#pragma once
// Which files the PDF scheme may serve: exactly
// <app data>/knowledge/libraries/<library>/files/<name>.pdf, judged on the
// real path, so ".." and symlinks leading elsewhere are refused.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Decodes %XX escapes; none on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The real path of the requested file when the rule allows it, else none.
// `requested` is the decoded absolute path the page asked for.
std::optional<std::filesystem::path> allowed_asset_path(const std::filesystem::path& app_data_dir,
                                                        std::string_view requested);

}  // namespace platform
