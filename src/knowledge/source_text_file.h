#pragma once
// A source's extracted text, "libraries/{library}/content/{source}.txt".
#include <filesystem>
#include <string>
#include <string_view>

#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge {

std::string content_rel_path(const KnowledgeSource& source);

// Writes a stored file ('/'-separated, below the knowledge folder, already
// checked by resolve_store_path) through "<name>.tmp" made new beside it and
// a rename; no link below the knowledge folder is followed, and a failure
// leaves no temporary file. The error is the bare system error text.
[[nodiscard]] support::Status replace_store_file(const KnowledgeStore& store, std::string_view relative,
                                                 std::string_view bytes);

}  // namespace knowledge
