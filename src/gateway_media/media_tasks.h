#pragma once
// The task list, generation, query and pause behind the media page's four
// task commands. A submission is on disk before it is sent and is never sent twice.
#include <string>
#include <string_view>

#include "gateway_media/account_scope.h"
#include "gateway_media/media_catalog.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

inline constexpr uint64_t kQuerySpacingSecs = 8;
inline constexpr size_t kMaxTasks = 100;

// {session_key, tasks}: every stored key but `receipt`, plus can_query,
// needs_query and the cached wallet of the task's project.
[[nodiscard]] support::Result<support::Json> media_tasks_json(platform::App& app);

[[nodiscard]] support::Result<support::Json> submit_media_generation(platform::App& app, std::string_view model_id,
                                                                     std::string_view task_type,
                                                                     std::string_view prompt,
                                                                     std::string_view project_id);

// Manual queries (the page) and polled ones share the 8 s spacing and the
// per-task guard; only a manual one always refreshes the wallet.
[[nodiscard]] support::Status query_media_task(platform::App& app, const AccountScope& scope,
                                               const std::string& task_id, bool manual);

[[nodiscard]] support::Result<support::Json> query_task_command(platform::App& app, const std::string& task_id);

[[nodiscard]] support::Result<support::Json> pause_media_task(platform::App& app, const std::string& task_id,
                                                              bool paused);

struct GenerationModel {
  const Channel* channel;
  const CatalogModel* model;
};
[[nodiscard]] support::Result<GenerationModel> find_generation_model(const std::vector<Channel>& channels,
                                                                     std::string_view model_id,
                                                                     std::string_view task_type);

// A fresh version-4 UUID, hyphenated lower-case.
std::string new_task_id();

}  // namespace gateway_media
