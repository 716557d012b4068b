#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/api/app.h"

namespace zel_server {

// Parses a Set-Cookie value the way user agents do: a name=value pair
// (name and value trimmed, the name not empty) and the attributes Expires,
// Max-Age, Secure and HttpOnly. Domain, Path and SameSite are left at the
// cookie's defaults for the caller to set. None when the pair is missing.
std::optional<platform::Cookie> parse_set_cookie(std::string_view header);

// A cookie date (Expires) as seconds since the epoch; none when invalid.
std::optional<int64_t> parse_cookie_date(std::string_view text);

}  // namespace zel_server
