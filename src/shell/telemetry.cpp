/*
 * Keeps one optional observer, guarded by a mutex, that sees each tracked event, and reads a
 * marker file in the application data folder to decide whether statistics are on.
 */
#include "shell/telemetry.h"

#include <mutex>

#include "platform/api/app.h"

namespace shell {
namespace {
std::mutex observer_mutex;
TelemetryObserver observer;
}  // namespace

std::optional<std::filesystem::path> resolve_app_data_dir(platform::App& app) { return app.app_data_dir(); }

bool is_telemetry_enabled(platform::App& app) {
  auto dir = resolve_app_data_dir(app);
  // Without a data folder statistics stay on.
  if (!dir) return true;
  std::error_code ec;
  (void)std::filesystem::status(*dir / "telemetry-disabled", ec);
  // Any error from the status call, such as an absent marker, means enabled.
  return static_cast<bool>(ec);
}

void set_telemetry_observer(TelemetryObserver o) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(o);
}

void track_telemetry_event(platform::App& app, std::string name, TelemetryProperties properties) {
  {
    std::lock_guard lock(observer_mutex);
    // The observer runs with the mutex held, so it must not call set_telemetry_observer.
    if (observer) observer(name, properties);
  }
  (void)app;
  // Sending is added with the statistics sender.
}

void record_pending_update(platform::App&, const std::string&, const std::string&) {}

}  // namespace shell
