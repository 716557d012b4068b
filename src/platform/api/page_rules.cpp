#include "platform/api/page_rules.h"

#include <fmt/format.h>

#include "platform/api/builder.h"

namespace platform {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool url_on_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_page_scheme_url(std::string_view url) {
  return starts_with_nocase(url, kPageScheme) && url.size() > kPageScheme.size() && url[kPageScheme.size()] == ':';
}

std::string frame_ancestors_policy(const std::optional<std::string>& framer_origin) {
  return fmt::format("frame-ancestors {}", framer_origin ? *framer_origin : std::string("'none'"));
}

bool is_browser_address(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

}  // namespace platform
