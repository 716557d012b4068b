#pragma once
// Bringing the user's files into a library: each accepted file is copied into
// the store, its text extracted and indexed, and recorded as one source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

inline constexpr size_t kMaxImportPaths = 50;
inline constexpr uint64_t kMaxImportBytes = 104'857'600;
// An import the app's end cut short records nothing.
inline constexpr std::string_view kImportStoppedByQuitText = "应用正在退出，导入已停止";

struct ImportResult {
  std::vector<KnowledgeSource> sources;  // the library's, newest first
  std::vector<std::string> warnings;     // one per file problem, in order
};

// Takes the busy lock for the whole run and saves the catalog once at the end.
// Files that cannot be taken only add a warning.
[[nodiscard]] support::Result<ImportResult> import_sources(platform::App& app, const std::string& library_id,
                                                           const std::vector<std::string>& paths);

support::Json import_result_json(const ImportResult& result);

}  // namespace knowledge
