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

// The per-run secret that starts every library file's address: a page that
// was not handed an address cannot name a file, nor learn whether it exists.
std::string make_asset_token();

// What follows "/<token>/" in a request's path; none without the token.
std::optional<std::string_view> path_after_token(std::string_view path, std::string_view token);

}  // namespace platform
