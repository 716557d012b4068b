#pragma once
// The bodies of the skill page commands. Each runs as one blocking job; the
// dispatcher adds the job prefixes. Every success reply that changes a skill
// is the whole catalogue read afresh.
#include <cstddef>
#include <string>
#include <vector>

#include "skill_config/skill_entry.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

// The largest skill file the editor opens and saves whole: 1 MiB. A larger
// one is refused rather than shown or saved cut short.
inline constexpr size_t kSkillFileLimit = 1'048'576;

struct SkillDocument {
  SkillEntry skill;
  std::string content;
};

support::Json skill_document_json(const SkillDocument& document);
support::Json catalogue_json(const std::vector<SkillEntry>& entries);

[[nodiscard]] support::Result<support::Json> skill_list(platform::App& app);
[[nodiscard]] support::Result<support::Json> skill_read(platform::App& app, const std::string& path);
[[nodiscard]] support::Result<support::Json> skill_save(platform::App& app, const std::string& path,
                                                        const std::string& content);
[[nodiscard]] support::Result<support::Json> skill_set_enabled(platform::App& app, const std::string& path,
                                                               bool enabled);
[[nodiscard]] support::Result<support::Json> skill_remove(platform::App& app, const std::string& path);
// The skill is written aside and renamed into place whole (skill_staging.h).
// Records the usage event "skill_imported" only when the import and the
// catalogue read after it succeed.
[[nodiscard]] support::Result<support::Json> skill_import(platform::App& app, const std::string& source_path);

}  // namespace skill_config
