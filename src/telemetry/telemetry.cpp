/*
 * Gathers anonymous usage events and posts them as JSON from detached threads, keeping all its
 * state in files of the application data folder. A disable-marker file there switches sending off.
 * An install id file is read, or created on first use. A first-launch marker and a pending-update
 * record decide which start-up events are due. Each report is built synchronously and handed whole
 * to a sender thread, which clears the first-launch and pending-update state only after a 2xx
 * answer, so a failed send repeats those events at the next start-up.
 */
#include "telemetry/telemetry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "config/services.h"
#include "platform/api/app.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/random.h"
#include "support/threads.h"

namespace telemetry {
namespace {

// Statistics files hold settings: owner-only from the first byte.
constexpr mode_t kStatsFileMode = 0600;

// Guards observer: the setter and every track call both take it.
std::mutex observer_mutex;
TelemetryObserver observer;

// Any successful stat counts as present, whatever the file type; a failing stat, such as a missing
// file or an unreadable folder, counts as absent.
bool status_ok(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// create_directories succeeds when the folder already exists; only a reported error code fails.
bool create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec;
}

// Starts a sender thread nobody waits for. A refused thread drops the report.
void start_sender(TelemetryBatch batch) {
  (void)support::try_start_detached([batch = std::move(batch)]() mutable { send_telemetry_batch(std::move(batch)); });
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_data_dir(platform::App& app) { return app.app_data_dir(); }

bool is_telemetry_enabled(platform::App& app) {
  auto dir = resolve_app_data_dir(app);
  // Without a data folder there can be no disable marker, so statistics count as on;
  // load_telemetry_identity then fails for the same reason, and nothing is sent.
  if (!dir) return true;
  return !status_ok(*dir / kTelemetryDisabledFile);
}

std::optional<TelemetryIdentity> load_telemetry_identity(platform::App& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir || !create_data_dir(*dir)) return std::nullopt;
  auto id_path = *dir / kTelemetryInstallIdFile;

  std::string install_id;
  // Content that is unreadable, not UTF-8, or not a valid id after trimming leaves install_id
  // empty, so a new id overwrites the file.
  if (auto text = support::read_file(id_path); text && support::is_valid_utf8(*text)) {
    auto trimmed = support::trim_unicode(*text);
    if (is_valid_install_id(trimmed)) install_id = std::string(trimmed);
  }
  if (install_id.empty()) {
    std::string fresh = support::uuid_v4_hex();
    // If the new id cannot be stored, no identity is returned, so no report carries an id that
    // would differ next time.
    if (!support::write_file_atomic(id_path, fresh + "\n", kStatsFileMode)) return std::nullopt;
    install_id = std::move(fresh);
  }
  return TelemetryIdentity{
      .install_id = std::move(install_id),
      .first_launch_marker = *dir / kTelemetryFirstLaunchFile,
      .pending_update_file = *dir / kTelemetryPendingUpdateFile,
  };
}

TelemetryEvent new_telemetry_event(std::string name, TelemetryProperties properties) {
  return TelemetryEvent{.name = std::move(name), .occurred_at = {}, .properties = std::move(properties)};
}

void set_telemetry_observer(TelemetryObserver o) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(o);
}

void track_telemetry_event(platform::App& app, std::string name, TelemetryProperties properties) {
  {
    std::lock_guard lock(observer_mutex);
    // The observer runs under the mutex, so it must not call set_telemetry_observer, which takes
    // the same non-recursive mutex.
    if (observer) observer(name, properties);
  }
  if (!is_telemetry_enabled(app)) return;
  auto identity = load_telemetry_identity(app);
  if (!identity) return;
  TelemetryBatch batch;
  batch.install_id = std::move(identity->install_id);
  batch.events.push_back(new_telemetry_event(std::move(name), std::move(properties)));
  start_sender(std::move(batch));
}

std::optional<TelemetryBatch> prepare_startup_report(platform::App& app) {
  if (!is_telemetry_enabled(app)) return std::nullopt;
  auto identity = load_telemetry_identity(app);
  if (!identity) return std::nullopt;

  TelemetryBatch batch;
  batch.install_id = std::move(identity->install_id);
  batch.events.push_back(new_telemetry_event("app_started", {}));
  // first_launch is due while the marker file is absent; the batch carries the marker path so that
  // only a successful send writes it.
  if (!status_ok(identity->first_launch_marker)) {
    batch.events.push_back(new_telemetry_event("first_launch", {}));
    batch.first_launch_marker = identity->first_launch_marker;
  }
  // A record that fails to parse stays in place and yields no event.
  if (auto text = support::read_file(identity->pending_update_file)) {
    if (auto update = parse_pending_update(*text)) {
      batch.events.push_back(new_telemetry_event(
          "update_installed", {{"from_version", update->from_version}, {"to_version", update->to_version}}));
      batch.pending_update_file = identity->pending_update_file;
    }
  }
  return batch;
}

void send_startup_report(platform::App& app) {
  if (auto batch = prepare_startup_report(app)) start_sender(std::move(*batch));
}

void send_telemetry_batch(TelemetryBatch batch) {
  TelemetryContext context = current_telemetry_context();
  support::HttpRequest request;
  request.method = "POST";
  request.url = config::telemetry_endpoint();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = telemetry_body(batch, context);
  // These two timeouts bound each sender thread's network time to about two seconds.
  request.connect_timeout_ms = 1000;
  request.total_timeout_ms = 2000;
  request.user_agent = std::string(kTelemetryUserAgent);
  request.follow_redirects = true;  // the client's default

  auto response = support::http_request(request);
  // A transport failure or a non-2xx status leaves the marker unwritten and the record in place,
  // so those events are sent again next start-up.
  if (!response || response->status < 200 || response->status > 299) return;
  if (batch.first_launch_marker) (void)support::write_file(*batch.first_launch_marker, "sent\n", kStatsFileMode);
  // The unlink result is ignored; if it fails, the record is reported again.
  if (batch.pending_update_file) ::unlink(batch.pending_update_file->c_str());
}

void record_pending_update(platform::App& app, const std::string& from_version, const std::string& to_version) {
  auto dir = resolve_app_data_dir(app);
  if (!dir || !create_data_dir(*dir)) return;
  // These key names are the ones parse_pending_update requires for the object form.
  support::Json record = support::Json::object();
  record["fromVersion"] = from_version;
  record["toVersion"] = to_version;
  (void)support::write_file_atomic(*dir / kTelemetryPendingUpdateFile, support::dump_json(record), kStatsFileMode);
}

}  // namespace telemetry
