#pragma once
// The per-account task file: "gateway-media/{digest}.json", one compact JSON
// array of task records, oldest first. A submission that was paid for must
// never be lost, so the file is only ever replaced whole and a damaged one
// is never rewritten.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_media/task_record.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

inline constexpr std::string_view kMediaFolder = "gateway-media";
inline constexpr std::string_view kDamagedFileText = "任务记录损坏；为防止重复扣费，请保留文件并联系支持";
inline constexpr std::string_view kRecoveryNotice =
    "上次提交未取得回执，结果未知；不会重新生成，请凭提交 UUID 联系管理员核查";

// Creates the folder (mode 0700) on every call and names the user's file.
[[nodiscard]] support::Result<std::filesystem::path> media_task_file(platform::App& app, std::string_view user_id);

// A missing file is an empty list.
[[nodiscard]] support::Result<std::vector<Task>> read_media_tasks(const std::filesystem::path& path);
// Through "{digest}.tmp" (0600), flushed to disk, then renamed over the file.
[[nodiscard]] support::Status write_media_tasks(const std::filesystem::path& path, const std::vector<Task>& tasks);

// The list as the user should see it: while the user has no submission in
// flight, a "submitting" record without receipt reads as "unknown" with the
// recovery notice. Nothing is written.
[[nodiscard]] support::Result<std::vector<Task>> load_media_tasks(platform::App& app, std::string_view user_id);

// Replaces the record with the same id (keeping the stored `paused`, which
// the user may have set meanwhile) or appends it.
[[nodiscard]] support::Status store_media_task(platform::App& app, std::string_view user_id, const Task& task);

}  // namespace gateway_media
