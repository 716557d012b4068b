#pragma once
// The two update commands the pages reach, and the progress events of an
// install. Both are called from a worker thread, never the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace app_updates {

inline constexpr std::string_view kProgressEvent = "tavo-work-update-progress";

struct UpdateProgress {
  std::string phase;  // "checking", "downloading", "verifying", "installing"
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<uint64_t> percent;

  support::Json to_json() const;
};

// min(downloaded * 100 / total, 100) with the product saturating; none
// without a total or with a total of 0.
std::optional<uint64_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total);

void emit_update_progress(platform::App& app, std::string_view phase, uint64_t downloaded,
                          std::optional<uint64_t> total);

// null, or {"version": offered, "currentVersion": running}.
[[nodiscard]] support::Result<support::Json> update_check(platform::App& app);

// Checks, downloads, verifies and installs the newer version, records the
// pending update, stops the harness and restarts: on success it does not
// return. A call made while another one runs fails at once with
// kInstallBusyText and emits nothing.
[[nodiscard]] support::Result<support::Json> update_install(platform::App& app);

inline constexpr std::string_view kInstallBusyText = "已有更新正在安装，请稍候";

}  // namespace app_updates
