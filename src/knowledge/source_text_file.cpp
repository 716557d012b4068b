#include "knowledge/source_text_file.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/files.h"

namespace knowledge {

std::string content_rel_path(const KnowledgeSource& source) {
  return fmt::format("libraries/{}/content/{}.txt", source.libraryId, source.id);
}

support::Status replace_text_file(const std::filesystem::path& path, std::string_view text) {
  auto temp = path;
  temp += ".tmp";
  TRY(support::write_file_bytes(temp, text));
  if (std::rename(temp.c_str(), path.c_str()) != 0) return support::fail(support::os_error_text(errno));
  return {};
}

}  // namespace knowledge
