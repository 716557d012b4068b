/*
 * Serves the update check and install commands and turns each install step into a progress event
 * sent to every page. An install checks, downloads with a shared byte counter, verifies, installs,
 * records the pending update, stops the harness server and restarts. A process-wide flag lets only
 * one install run at a time. Each failure returns a text prefixed by the step that failed.
 */
#include "app_updates/commands.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "app_updates/updater.h"
#include "platform/api/app.h"
#include "telemetry/telemetry.h"
#include "zel_server/control.h"

namespace app_updates {
namespace {

// Set while an install runs, and cleared only by the guard that set it.
std::atomic<bool> g_installing{false};

class InstallGuard {
 public:
  // exchange returns the previous value, so only the caller that turned false into true holds the
  // guard. A concurrent second install sees true, fails, and leaves the flag to the first.
  InstallGuard() : held_(!g_installing.exchange(true)) {}
  ~InstallGuard() {
    if (held_) g_installing.store(false);
  }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

support::Json UpdateProgress::to_json() const {
  support::Json out = support::Json::object();
  out["phase"] = phase;
  out["downloaded"] = downloaded;
  // An absent total or percent becomes JSON null rather than a missing member.
  out["total"] = total ? support::Json(*total) : support::Json(nullptr);
  out["percent"] = percent ? support::Json(*percent) : support::Json(nullptr);
  return out;
}

std::optional<uint64_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Saturates instead of overflowing: a count above max/100 becomes max, and the min below keeps
  // the result at most 100. Example: 512 of 2048 bytes gives 51200 / 2048 = 25.
  uint64_t product = downloaded > kMax / 100 ? kMax : downloaded * 100;
  return std::min<uint64_t>(product / *total, 100);
}

void emit_update_progress(platform::App& app, std::string_view phase, uint64_t downloaded,
                          std::optional<uint64_t> total) {
  UpdateProgress progress{std::string(phase), downloaded, total, progress_percent(downloaded, total)};
  app.emit_all(kProgressEvent, progress.to_json());
}

support::Result<support::Json> update_check(platform::App&) {
  auto updater = Updater::from_config();
  if (!updater) return support::fail(fmt::format("初始化更新器失败: {}", updater.error()));
  auto release = updater->check();
  if (!release) return support::fail(fmt::format("检查更新失败: {}", release.error()));
  // No newer release: the command succeeds with null.
  if (!*release) return support::Json(nullptr);
  support::Json out = support::Json::object();
  out["version"] = (*release)->version;
  out["currentVersion"] = (*release)->current_version;
  return out;
}

support::Result<support::Json> update_install(platform::App& app) {
  // Taken before any event is emitted, so a busy call reports nothing to the pages.
  InstallGuard guard;
  if (!guard.held()) return support::fail(std::string(kInstallBusyText));

  emit_update_progress(app, "checking", 0, std::nullopt);
  auto updater = Updater::from_config();
  if (!updater) return support::fail(fmt::format("初始化更新器失败: {}", updater.error()));
  auto checked = updater->check();
  if (!checked) return support::fail(fmt::format("检查更新失败: {}", checked.error()));
  if (!*checked) return support::fail("当前已经是最新版本");
  const Release& release = **checked;
  const std::string from_version = release.current_version;
  const std::string to_version = release.version;

  // Both callbacks share this counter. Each chunk adds its length and emits the new running total.
  // The verifying callback reports the final count with no total.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  emit_update_progress(app, "downloading", 0, std::nullopt);
  auto package = updater->download(
      release,
      [&app, counter](uint64_t chunk, std::optional<uint64_t> content_length) {
        uint64_t now = counter->fetch_add(chunk) + chunk;
        emit_update_progress(app, "downloading", now, content_length);
      },
      [&app, counter] { emit_update_progress(app, "verifying", counter->load(), std::nullopt); });
  if (!package) return support::fail(fmt::format("下载或安装更新失败: {}", package.error()));

  // Reports the package size as both downloaded and total, so the installing event carries a
  // percent of 100.
  uint64_t size = package->size();
  emit_update_progress(app, "installing", size, size);
  if (auto installed = updater->install(*package); !installed)
    return support::fail(fmt::format("安装更新失败: {}", installed.error()));

  // Recorded before the restart, which on success never returns here.
  telemetry::record_pending_update(app, from_version, to_version);
  zel_server::stop_harness_server(app);
  app.restart();
  std::unreachable();  // restart() is [[noreturn]], which a virtual call does not carry
}

}  // namespace app_updates
