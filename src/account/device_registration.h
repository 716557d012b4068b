#pragma once
// Reporting this device to the account service after every sign-in and refresh.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {
class App;
}

namespace account {

inline constexpr size_t kDeviceNameMaxChars = 120;

struct DeviceRegistration {
  std::string installation_id;
  std::string device_name;
  std::string platform;
  std::string app_version;
  std::string harness_version;
  bool record_launch = false;
};

// {"installationId","deviceName","platform","appVersion","harnessVersion","recordLaunch"}.
std::string device_registration_body(const DeviceRegistration& registration);

// The computer's name (trimmed, first 120 characters), else HOSTNAME (first
// 120 characters, untrimmed) when it holds more than white space, else "这台 Mac".
std::string device_name_from(std::optional<std::string_view> computer_name, std::optional<std::string_view> hostname_env);
std::string current_device_name();

// POST "/api/desktop/device" with the access token. Every caller ignores the
// result: "无法读取设备标识", or "同步设备信息失败: {}".
[[nodiscard]] support::Status register_device(platform::App& app, const std::string& access_token, bool record_launch);

}  // namespace account
