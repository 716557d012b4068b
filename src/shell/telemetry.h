#pragma once
// Anonymous usage statistics. Nothing here ever fails or blocks on the network.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class App;
}

namespace shell {

using TelemetryProperties = std::map<std::string, std::string>;  // ascending byte order

// $XDG_DATA_HOME/com.tavowork.mac, or none.
std::optional<std::filesystem::path> resolve_app_data_dir(platform::App& app);

bool is_telemetry_enabled(platform::App& app);

// Records one usage event; returns once the sender thread is started.
void track_telemetry_event(platform::App& app, std::string name, TelemetryProperties properties);

// Leaves {"fromVersion":..,"toVersion":..} for the next start-up report;
// written whether statistics are on or off; every failure is silent.
void record_pending_update(platform::App& app, const std::string& from_version, const std::string& to_version);

// Test seam: sees every track_telemetry_event call, before any check.
using TelemetryObserver = std::function<void(std::string_view name, const TelemetryProperties&)>;
void set_telemetry_observer(TelemetryObserver observer);

}  // namespace shell
