/*
 * Splits slash-separated path text into pieces and rebuilds the last component and the parent from
 * them. Empty and "." pieces, which come from doubled or trailing slashes, drop out. It also
 * resolves canonical paths through realpath and compares paths component by component.
 */
#include "skill_config/path_parts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "support/files.h"

namespace skill_config {
namespace {

// Empty pieces are kept: "/a/" gives "", "a", "". Because the loop runs while i <= size, a
// trailing slash yields a final empty piece, and "" yields one empty piece.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  for (auto part : split(path))
    if (!part.empty() && part != ".") last = part;
  // A last piece of ".." has no name of its own, so "a/.." gives none even though "a" comes before
  // it.
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::optional<std::string> parent_of(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  auto raw = split(path);
  const bool leading_dot = !rooted && !raw.empty() && raw.front() == ".";
  std::vector<std::string_view> parts;
  for (auto part : raw)
    if (!part.empty() && part != ".") parts.push_back(part);
  if (parts.empty()) {
    // Only the root ("/") or nothing at all has no parent; "." has "".
    if (leading_dot) return std::string();
    return std::nullopt;
  }
  parts.pop_back();
  std::string out = rooted ? "/" : leading_dot ? "." : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    // A slash goes before every piece but the first, and before the first only when out holds ".";
    // "/" already ends in one. For "./a/x.md" the parts are "a" and "x.md"; x.md is popped, and
    // the result is "./a".
    if (k > 0 || (!out.empty() && out != "/")) out += '/';
    out += parts[k];
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return support::utf8_lossy(path.native()); }

support::Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  // With a null buffer, realpath allocates the result; it is copied into the path and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return support::fail(support::os_error_text(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // the trailing empty element of "a/b/"
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  // Every component of outer matched; inner may have more.
  return true;
}

}  // namespace skill_config
