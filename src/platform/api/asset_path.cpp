/*
 * Checks requests to the PDF scheme. path_after_token checks and strips the per-run token that
 * starts each address, and percent_decode turns %XX escapes into bytes. allowed_asset_path accepts
 * a decoded path only when its real path lies exactly three components under the real libraries
 * folder and names a regular file ending in .pdf. Both paths go through realpath, so symlinks and
 * ".." are judged by where they lead.
 */
#include "platform/api/asset_path.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/api/invoke_key.h"
#include "support/random.h"

namespace platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  // realpath fails, giving none, when the file does not exist or cannot be resolved.
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::filesystem::path(buf);
}

// ".pdf" in any case: stored names keep the user's own spelling ("报告.PDF").
bool has_pdf_extension(std::string_view name) {
  constexpr std::string_view kExtension = ".pdf";
  if (name.size() < kExtension.size()) return false;
  auto tail = name.substr(name.size() - kExtension.size());
  for (size_t i = 0; i < kExtension.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: "%4" at the end gives none.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // An encoded NUL is refused so it cannot cut the string short when it is passed on as a C
    // string; "a%2Fb" decodes to "a/b".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::optional<std::filesystem::path> allowed_asset_path(const std::filesystem::path& app_data_dir,
                                                        std::string_view requested) {
  // Relative paths are refused, and an embedded NUL would cut the string that realpath sees.
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto root = real_path(app_data_dir / "knowledge" / "libraries");
  auto file = real_path(std::filesystem::path(requested));
  if (!root || !file) return std::nullopt;

  // The real path must be root/<library>/files/<name>.pdf, nothing deeper.
  std::vector<std::string> rest;
  auto r = root->begin();
  auto f = file->begin();
  // Each root component must match the file's. For root /d/knowledge/libraries and file
  // /d/knowledge/libraries/lib/files/a.PDF, rest becomes {lib, files, a.PDF}.
  for (; r != root->end(); ++r, ++f)
    if (f == file->end() || *f != *r) return std::nullopt;
  for (; f != file->end(); ++f) rest.push_back(f->string());
  if (rest.size() != 3 || rest[1] != "files") return std::nullopt;
  const std::string& name = rest[2];
  // A bare ".pdf" with no name before it is refused.
  if (name.size() <= 4 || !has_pdf_extension(name)) return std::nullopt;
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, and a directory named
  // x.pdf is refused.
  if (!std::filesystem::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

std::string make_asset_token() { return support::uuid_v4_hex(); }

std::optional<std::string_view> path_after_token(std::string_view path, std::string_view token) {
  // With token "ab", the path "/ab/x.pdf" gives "x.pdf", while "/ab" (too short) and "/abx/" (no
  // slash after the token) give none.
  if (token.empty() || path.size() < token.size() + 2 || path[0] != '/' || path[token.size() + 1] != '/')
    return std::nullopt;
  if (!invoke_key_matches(token, path.substr(1, token.size()))) return std::nullopt;
  return path.substr(token.size() + 2);
}

}  // namespace platform
