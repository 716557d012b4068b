#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// application/x-www-form-urlencoded parsing as browsers do it: pairs split at
// '&' (empty pieces skipped), name and value split at the first '=', '+' read
// as a space, percent-escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The serialiser's form of one name or value: space as '+', every byte but
// ASCII letters, digits and "*-._" percent-encoded with upper-case hex.
std::string form_urlencode(std::string_view text);

}  // namespace support
