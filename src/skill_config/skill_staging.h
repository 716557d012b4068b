#pragma once
// Where a skill stands while it has no name: a private folder
// "<prefix><16 hex digits>" beside the skills, marked as ours from the start
// and locked for as long as it is used. An import writes the skill there
// before renaming it into place whole; a removal renames the skill there
// before deleting anything of it. The catalogue looks only at what lies
// directly in a skill root, and a staging folder never directly holds a skill
// file, so a skill is listed whole or not at all. What a quit or a crash
// leaves of one is removed by the next import or removal and at start-up.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

struct StagingKind {
  std::string_view prefix;     // the folder's name, before the 16 hex digits
  std::string_view mark;       // the mark file's name
  std::string_view mark_text;  // for a user who finds one
};

// An import writes into one in the global skills folder.
inline constexpr StagingKind kImportStaging{".tavo-import-", ".tavo-import-mark",
                                            "Tavo Rizo: a skill import in progress or cut short\n"};
// A removal renames the skill folder into one beside it.
inline constexpr StagingKind kRemovalStaging{".tavo-remove-", ".tavo-remove-mark",
                                             "Tavo Rizo: a skill removal in progress or cut short\n"};

class SkillStaging {
 public:
  // Creates, locks and marks a new staging folder in `beside`. The error is
  // the OS error text.
  [[nodiscard]] static support::Result<std::unique_ptr<SkillStaging>> create(const std::filesystem::path& beside,
                                                                             const StagingKind& kind);
  // Removes the folder with whatever it still holds, the mark last. What a
  // failure leaves stays marked for a later sweep; standard error says so.
  ~SkillStaging();
  SkillStaging(const SkillStaging&) = delete;
  SkillStaging& operator=(const SkillStaging&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Where the skill, folder or file, stands. Always this name: a file skill
  // called SKILL.md would otherwise make the staging folder a skill.
  std::filesystem::path skill_path() const { return folder_ / "skill"; }
  // Renames the staged skill to `target`, never replacing whatever stands
  // there (EEXIST then). The error is the errno.
  [[nodiscard]] std::expected<void, int> place(const std::filesystem::path& target) const;
  // Renames `source` (on the same file system) to the staged skill. The
  // error is the errno.
  [[nodiscard]] std::expected<void, int> take(const std::filesystem::path& source) const;

 private:
  SkillStaging(std::filesystem::path folder, int fd, StagingKind kind)
      : folder_(std::move(folder)), fd_(fd), kind_(kind) {}
  std::filesystem::path folder_;
  int fd_;  // open on the folder, holding its lock
  StagingKind kind_;
};

// Removes from `folder` what imports and removals cut short left: entries of
// a staging name that are folders (not links), hold that kind's mark and are
// not locked by an import or removal in progress, in this process or another.
// Nothing else is touched.
void remove_staging_leftovers(const std::filesystem::path& folder);

// The same for every skill root of this app; for start-up.
void remove_staging_leftovers_at_start(platform::App& app);

namespace detail {
// Runs with the staged skill, whole, when it is listed nowhere: in an import
// just before it takes its name, in a removal just before its deletion
// begins. Empty for none. For tests.
void set_staged_hook_for_testing(std::function<void(const std::filesystem::path& staged)> hook);
void run_staged_hook(const std::filesystem::path& staged);
}  // namespace detail

}  // namespace skill_config
