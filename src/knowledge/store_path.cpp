#include <sys/stat.h>

#include <cerrno>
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

support::Result<support::UniqueFd> open_store_folder(const KnowledgeStore& store, std::string_view relative,
                                                    bool create) {
  constexpr std::string_view kLibraries = "libraries";
  // The first plain component decides.
  std::string_view rest = relative;
  for (;;) {
    if (rest.starts_with('/'))
      rest.remove_prefix(1);
    else if (rest.starts_with("./"))
      rest.remove_prefix(2);
    else
      break;
  }
  if (rest != kLibraries && !rest.starts_with("libraries/"))
    return support::open_folder_beneath(store.root(), relative, create);
  auto libraries = store.root() / kLibraries;
  if (create && ::mkdir(libraries.c_str(), 0777) != 0 && errno != EEXIST)
    return support::fail(support::os_error_text(errno));
  return support::open_folder_beneath(libraries, rest.substr(kLibraries.size()), create);
}

}  // namespace knowledge
