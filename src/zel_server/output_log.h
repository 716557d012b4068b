#pragma once
#include <array>
#include <string>
#include <string_view>

namespace zel_server {

// Lower-case texts whose presence in a harness line hides the line.
inline constexpr std::array<std::string_view, 9> kCredentialMarkers = {
    "authorization", "api_key", "apikey", "bearer ", "access_token", "?token=", "&token=", "password", "secret"};
inline constexpr std::string_view kRedactedOutput = "[已隐藏可能包含凭据的输出]";

// True when the line, lower-cased in ASCII, holds a credential marker.
bool contains_credential_marker(std::string_view line);

// The log line for one harness output line (without the line feed).
std::string format_harness_log_line(std::string_view label, std::string_view line);

// Writes that line to standard error as one whole line.
void log_harness_line(std::string_view label, std::string_view line);

}  // namespace zel_server
