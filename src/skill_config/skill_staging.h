#pragma once
// Where a skill stands while it has no name: a private folder
// "<prefix><16 hex digits>" beside the skills, marked as ours and locked for
// as long as it is used. An import writes the skill into a new one before
// renaming it into place whole; a removal renames the skill folder itself to
// such a name and marks it with its own skill file, which takes no space, so
// a removal works on a full disk. The catalogue lists no folder of a staging
// name, so a skill is listed whole or not at all. What a quit or a crash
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
  std::string_view mark_text;  // for a user who finds one, where the mark is written
};

// An import writes into one in the global skills folder.
inline constexpr StagingKind kImportStaging{".tavo-import-", ".tavo-import-mark",
                                            "Tavo Rizo: a skill import in progress or cut short\n"};
// A removal renames the skill folder to one, its skill file to the mark.
inline constexpr StagingKind kRemovalStaging{".tavo-remove-", ".tavo-remove-mark", ""};

// True for a name of either kind's staging folder, exactly.
bool is_staging_name(std::string_view name);

class SkillStaging {
 public:
  // Creates, locks and marks a new staging folder in `beside`. The error is
  // the OS error text.
  [[nodiscard]] static support::Result<std::unique_ptr<SkillStaging>> create(const std::filesystem::path& beside,
                                                                             const StagingKind& kind);
  // Takes the folder skill `skill` off the list whole, needing no free space:
  // locks it, renames it to a staging name beside it, then renames its skill
  // file to the mark. The error is the OS error text; the skill then keeps
  // its name, whole.
  [[nodiscard]] static support::Result<std::unique_ptr<SkillStaging>> take_over(const std::filesystem::path& skill,
                                                                                const StagingKind& kind);
  // Removes the folder with whatever it still holds, the mark last, never
  // entering a mount point. The error names the first entry that could not
  // go ("<path>: <OS error text>"); what is left stays marked for a later
  // sweep.
  [[nodiscard]] support::Status remove();
  // Runs remove() unless it ran; standard error tells of a failure.
  ~SkillStaging();
  SkillStaging(const SkillStaging&) = delete;
  SkillStaging& operator=(const SkillStaging&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Where an import's skill, folder or file, stands. Always this name: a
  // file skill called SKILL.md would otherwise make the folder a skill.
  std::filesystem::path skill_path() const { return folder_ / "skill"; }
  // Renames the staged skill to `target`, never replacing whatever stands
  // there (EEXIST then). The error is the errno.
  [[nodiscard]] std::expected<void, int> place(const std::filesystem::path& target) const;

 private:
  SkillStaging(std::filesystem::path folder, int fd, StagingKind kind)
      : folder_(std::move(folder)), fd_(fd), kind_(kind) {}
  std::filesystem::path folder_;
  int fd_;  // open on the folder, holding its lock
  StagingKind kind_;
  bool removed_ = false;
};

// Removes from `folder` what imports and removals cut short left: entries of
// a staging name that are folders (not links, not mount points), not locked
// by an import or removal in progress (in this process or another), and
// either hold that kind's mark or are empty (a quit between the mark's
// deletion and the folder's). Nothing else is touched, and nothing on
// another mount.
void remove_staging_leftovers(const std::filesystem::path& folder);

// The same for every skill root of this app; for start-up.
void remove_staging_leftovers_at_start(platform::App& app);

namespace detail {
// Runs with the staged skill, whole, when it is listed nowhere: in an import
// just before it takes its name, in a removal (then the staging folder
// itself) just before its deletion begins. Empty for none. For tests.
void set_staged_hook_for_testing(std::function<void(const std::filesystem::path& staged)> hook);
void run_staged_hook(const std::filesystem::path& staged);
}  // namespace detail

}  // namespace skill_config
