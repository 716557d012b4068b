#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel_server {

// application/x-www-form-urlencoded parsing as browsers do it: pairs split at
// '&' (empty pieces skipped), name and value split at the first '=', '+' read
// as a space, percent-escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace zel_server
