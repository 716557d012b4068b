#pragma once
// Where an import writes a skill before it takes its name: a private folder
// ".tavo-import-<16 hex digits>" in the global skills folder, marked as ours
// from the start and locked for as long as the import uses it. The catalogue
// looks only at what lies directly in the skills folder, and the staging
// folder never directly holds a skill file, so a skill is listed only once it
// has been renamed into place whole. What a quit or a crash leaves of one is
// removed by the next import and at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

inline constexpr std::string_view kImportStagingPrefix = ".tavo-import-";
inline constexpr std::string_view kImportMarkName = ".tavo-import-mark";

class ImportStaging {
 public:
  // Creates, locks and marks a new staging folder in `global`. The error is
  // the OS error text.
  [[nodiscard]] static support::Result<std::unique_ptr<ImportStaging>> create(const std::filesystem::path& global);
  // Removes the folder with whatever it still holds, the mark last.
  ~ImportStaging();
  ImportStaging(const ImportStaging&) = delete;
  ImportStaging& operator=(const ImportStaging&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Where the skill, folder or file, is written. Always this name: a file
  // skill called SKILL.md would otherwise make the staging folder a skill.
  std::filesystem::path skill_path() const { return folder_ / "skill"; }
  // Renames the staged skill to `target`, never replacing whatever stands
  // there (EEXIST then). The error is the errno.
  [[nodiscard]] std::expected<void, int> place(const std::filesystem::path& target) const;

 private:
  ImportStaging(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  std::filesystem::path folder_;
  int fd_;  // open on the folder, holding its lock
};

// Removes from `global` what imports cut short left: entries of the staging
// name that are folders (not links), hold the mark and are not locked by an
// import in progress, in this process or another. Nothing else is touched.
void remove_import_leftovers(const std::filesystem::path& global);

// The same for the global skills folder of this app; for start-up.
void remove_import_leftovers_at_start(platform::App& app);

}  // namespace skill_config
