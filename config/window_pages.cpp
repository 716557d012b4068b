/*
 * Answers which window may show which address, and which origin may frame the embedded pages, from
 * the harness port current at each call.
 */
#include "config/window_pages.h"

#include <fmt/format.h>

#include "config/grants.h"
#include "platform/api/builder.h"
#include "zel_server/harness_port.h"

namespace config {

bool window_may_show(std::string_view window_label, std::string_view url) {
  if (platform::is_local_page_url(url)) return true;
  // A harness page in any window other than "main" is refused.
  return window_label == "main" && is_harness_page_url(url);
}

std::optional<std::string> harness_origin() {
  auto port = zel_server::current_harness_port();
  if (!port) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", *port);
}

}  // namespace config
