/*
 * Keeps the last harness output lines in a bounded ring, oldest first; remember_output_line labels
 * each line and swaps in kRedactedOutput when it may hold a credential.
 */
#include "zel_server/recent_output.h"

#include <fmt/format.h>

#include "zel_server/output_log.h"

namespace zel_server {

void RecentOutput::push(std::string entry) {
  // With 12 entries held, a 13th push drops the oldest before appending.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::string RecentOutput::text() const {
  std::string out;
  for (const auto& entry : entries_) {
    if (!out.empty()) out.push_back('\n');
    out += entry;
  }
  return out;
}

void remember_output_line(RecentOutput& ring, std::string_view ring_label, std::string_view line) {
  std::string_view text = contains_credential_marker(line) ? kRedactedOutput : line;
  ring.push(fmt::format("[{}] {}", ring_label, text));
}

}  // namespace zel_server
