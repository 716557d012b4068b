/*
 * Turns each harness output line into a standard-error log line, showing only the port of a ready
 * announcement and hiding any line that holds a credential marker.
 */
#include "zel_server/output_log.h"

#include <fmt/format.h>

#include "support/console.h"
#include "zel_server/ready_line.h"

namespace zel_server {

bool contains_credential_marker(std::string_view line) {
  std::string lower(line);
  // Only ASCII letters are lowered, so multibyte UTF-8 sequences pass unchanged; "Bearer x" then
  // matches "bearer ".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto marker : kCredentialMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string format_harness_log_line(std::string_view label, std::string_view line) {
  // The ready test comes first: the address's token query must never be
  // logged, only its port.
  if (auto address = parse_ready_line(line))
    return fmt::format("[{}] ready on http://127.0.0.1:{} (access query hidden)", label, address->port);
  if (contains_credential_marker(line)) return fmt::format("[{}] {}", label, kRedactedOutput);
  return fmt::format("[{}] {}", label, line);
}

void log_harness_line(std::string_view label, std::string_view line) {
  support::write_stderr_line(format_harness_log_line(label, line));
}

}  // namespace zel_server
