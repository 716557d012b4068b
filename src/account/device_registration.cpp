/*
 * Builds the device report for the account service. It picks a device name from the host name or
 * the HOSTNAME variable and caps it at 120 characters. It takes the installation id, platform and
 * versions from telemetry and posts the JSON body with the access token. A transport error and a
 * status of 400 or more both become failure texts.
 */
#include "account/device_registration.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "account/account_http.h"
#include "support/files.h"
#include "support/json.h"
#include "telemetry/telemetry.h"

namespace account {
namespace {

constexpr std::string_view kFallbackDeviceName = "这台 Mac";

// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
  // Counts one character at each lead byte, then skips the continuation bytes (10xxxxxx) after it.
  // For example, "é" is 0xC3 0xA9, so n = 1 keeps both bytes: the cut always falls on a character
  // boundary.
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

std::string device_registration_body(const DeviceRegistration& r) {
  support::Json body = support::Json::object();
  body["installationId"] = r.installation_id;
  body["deviceName"] = r.device_name;
  body["platform"] = r.platform;
  body["appVersion"] = r.app_version;
  body["harnessVersion"] = r.harness_version;
  body["recordLaunch"] = r.record_launch;
  return support::dump_json(body);
}

std::string device_name_from(std::optional<std::string_view> computer_name,
                             std::optional<std::string_view> hostname_env) {
  if (computer_name) {
    // The host name is decoded leniently and trimmed. HOSTNAME is used only when it is valid
    // UTF-8, and it is cut without trimming, so its leading spaces stay.
    std::string decoded = support::utf8_lossy(*computer_name);
    std::string_view trimmed = support::trim_unicode(decoded);
    if (!trimmed.empty()) return first_chars(trimmed, kDeviceNameMaxChars);
  }
  if (hostname_env && support::is_valid_utf8(*hostname_env) && !support::trim_unicode(*hostname_env).empty())
    return first_chars(*hostname_env, kDeviceNameMaxChars);
  return std::string(kFallbackDeviceName);
}

std::string current_device_name() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
  // always stays a terminator, even for a truncated name.
  char host[HOST_NAME_MAX + 1] = {};
  std::optional<std::string_view> computer_name;
  if (::gethostname(host, sizeof host - 1) == 0) computer_name = std::string_view(host);
  const char* env = std::getenv("HOSTNAME");
  return device_name_from(computer_name, env ? std::optional<std::string_view>(env) : std::nullopt);
}

support::Status register_device(platform::App& app, const std::string& access_token, bool record_launch) {
  auto identity = telemetry::load_telemetry_identity(app);
  // Without an installation id nothing is sent.
  if (!identity) return support::fail("无法读取设备标识");
  DeviceRegistration registration{
      .installation_id = identity->install_id,
      .device_name = current_device_name(),
      .platform = telemetry::current_telemetry_context().platform,
      .app_version = std::string(telemetry::kTelemetryAppVersion),
      .harness_version = std::string(telemetry::kHarnessVersion),
      .record_launch = record_launch,
  };
  auto response = account_post("/api/desktop/device", device_registration_body(registration), access_token);
  if (!response) return support::fail(fmt::format("同步设备信息失败: {}", response.error()));
  // A reply that arrived with a status of 400 or above still counts as a failure.
  if (response->status >= 400) return support::fail(fmt::format("同步设备信息失败: {}", response->status_error()));
  return {};
}

}  // namespace account
