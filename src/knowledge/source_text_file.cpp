/*
 * Names where a source's extracted text is kept, and writes a store file by staging it beside its
 * target and committing it under the final name.
 */
#include "knowledge/source_text_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "support/files.h"

namespace knowledge {

std::string content_rel_path(const KnowledgeSource& source) {
  return fmt::format("libraries/{}/content/{}.txt", source.libraryId, source.id);
}

support::Status replace_store_file(const KnowledgeStore& store, std::string_view relative, std::string_view bytes) {
  auto slash = relative.rfind('/');
  // A path with no '/' has no folder part, e.g. "a.txt". It fails as EINVAL before the disk is
  // touched.
  if (slash == std::string_view::npos) return support::fail(support::os_error_text(EINVAL));
  auto folder = TRY(open_store_folder(store, relative.substr(0, slash), false));
  std::string name(relative.substr(slash + 1));
  auto staged = TRY(support::StagedFile::create(folder.get(), name + ".tmp", 0666));
  TRY(staged.write_and_close(bytes));
  return staged.commit(name);
}

}  // namespace knowledge
