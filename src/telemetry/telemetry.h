#pragma once
// Anonymous usage statistics. Nothing here ever fails or blocks on the network.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform {
class App;
}

namespace telemetry {

using TelemetryProperties = std::map<std::string, std::string>;  // ascending byte order

inline constexpr std::string_view kTelemetryAppVersion = "0.6.3";
inline constexpr std::string_view kHarnessVersion = "0.1.2-rc.1";
inline constexpr std::string_view kTelemetryUserAgent = "Tavo-Rizo/0.6.3";

// File names inside the application data folder.
inline constexpr std::string_view kTelemetryDisabledFile = "telemetry-disabled";
inline constexpr std::string_view kTelemetryInstallIdFile = "telemetry-install-id";
inline constexpr std::string_view kTelemetryFirstLaunchFile = "telemetry-first-launch-sent";
inline constexpr std::string_view kTelemetryPendingUpdateFile = "telemetry-pending-update.json";

struct TelemetryIdentity {
  std::string install_id;
  std::filesystem::path first_launch_marker;
  std::filesystem::path pending_update_file;
};

struct TelemetryEvent {
  std::string name;
  std::string occurred_at;  // always sent empty
  TelemetryProperties properties;
};

// What one sender thread owns.
struct TelemetryBatch {
  std::string install_id;
  std::vector<TelemetryEvent> events;
  std::optional<std::filesystem::path> first_launch_marker;  // only with "first_launch"
  std::optional<std::filesystem::path> pending_update_file;  // only with "update_installed"
};

struct PendingUpdate {
  std::string from_version;
  std::string to_version;
};

struct TelemetryContext {
  std::string app_version;
  std::string harness_version;
  std::string platform;
  std::string architecture;
  std::string locale;
};

// $XDG_DATA_HOME/com.tavowork.mac, or none.
std::optional<std::filesystem::path> resolve_app_data_dir(platform::App& app);

bool is_telemetry_enabled(platform::App& app);

// Creates the data folder and, when it holds no valid id, a fresh install id
// file. Ignores the statistics switch (device registration needs the id too).
std::optional<TelemetryIdentity> load_telemetry_identity(platform::App& app);

TelemetryEvent new_telemetry_event(std::string name, TelemetryProperties properties);

// Records one usage event; returns once the sender thread is started.
void track_telemetry_event(platform::App& app, std::string name, TelemetryProperties properties);

// The batch of the start-up report ("app_started", then "first_launch" and
// "update_installed" when due), or none when statistics are off or no id is
// available. Only local file work.
std::optional<TelemetryBatch> prepare_startup_report(platform::App& app);

// Sends the start-up report on a detached thread.
void send_startup_report(platform::App& app);

// The body of every sender thread: one POST; on a 2xx it writes the
// first-launch marker and removes the pending-update record.
void send_telemetry_batch(TelemetryBatch batch);

// Leaves {"fromVersion":..,"toVersion":..} for the next start-up report;
// written whether statistics are on or off; every failure is silent.
void record_pending_update(platform::App& app, const std::string& from_version, const std::string& to_version);

// Pieces of the report, exposed for tests.
// `lang` is the raw LANG value, null when unset.
std::string telemetry_locale(const char* lang);
TelemetryContext current_telemetry_context();
std::string telemetry_body(const TelemetryBatch& batch, const TelemetryContext& context);
[[nodiscard]] support::Result<PendingUpdate> parse_pending_update(std::string_view text);
bool is_valid_install_id(std::string_view text);

// Test seam: sees every track_telemetry_event call, before any check.
using TelemetryObserver = std::function<void(std::string_view name, const TelemetryProperties&)>;
void set_telemetry_observer(TelemetryObserver observer);

}  // namespace telemetry
