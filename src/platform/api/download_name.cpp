/*
 * Turns a page's suggested download name into a bare file name, and numbers a name that is already
 * taken. The last path part is kept, control characters and leading dots and spaces are dropped,
 * and trailing spaces are trimmed. An over-long name is cut on a UTF-8 boundary, with its
 * extension kept.
 */
#include "platform/api/download_name.h"

#include <fmt/format.h>

namespace platform {

namespace {

// Where the extension starts ("." of ".pdf"), or the end: a name that is only
// an extension has none.
size_t extension_at(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot, as in ".env", starts no extension, so the whole name counts as the stem.
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// Cuts to at most `bytes` without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  if (size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested = suggested.substr(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name.push_back(c);
  size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return "download";
  if (name.size() <= kMaxDownloadNameBytes) return name;
  std::string_view view(name);
  std::string_view ext = view.substr(extension_at(view));
  // An extension over 50 bytes is dropped, and the whole name is cut instead.
  if (ext.size() > kMaxDownloadNameBytes / 4) ext = {};
  std::string_view stem = view.substr(0, ext.empty() ? view.size() : extension_at(view));
  return std::string(utf8_prefix(stem, kMaxDownloadNameBytes - ext.size())) + std::string(ext);
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  size_t at = extension_at(name);
  // "a.pdf" with n 2 gives "a (2).pdf"; ".env" with n 1 gives ".env (1)".
  return fmt::format("{} ({}){}", name.substr(0, at), n, name.substr(at));
}

}  // namespace platform
