#include <string>

#include "knowledge/store.h"

namespace knowledge {

support::Result<std::filesystem::path> resolve_store_path(const KnowledgeStore& store, std::string_view relative) {
  if (relative.starts_with('/')) return support::fail(std::string(kUnsafeStorePath));
  // The file system would stop at a NUL: the path would not be the one
  // checked here.
  if (relative.find('\0') != std::string_view::npos) return support::fail(std::string(kUnsafeStorePath));

  std::filesystem::path out = store.root();
  bool first = true;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;  // repeated or trailing '/'
    if (part == "..") return support::fail(std::string(kUnsafeStorePath));
    if (part == ".") {
      // Leading "." is not a plain name; one further in is dropped.
      if (first) return support::fail(std::string(kUnsafeStorePath));
      continue;
    }
    first = false;
    out /= std::string(part);
  }
  return out;
}

}  // namespace knowledge
