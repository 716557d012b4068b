#pragma once
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace support {

// The address as the URL parser reads it (scheme and host checked,
// normalised), or the parser's error text.
[[nodiscard]] Result<std::string> parse_url(const std::string& text);

// A URL handle of the parser, freed with it, for reading an address part by part.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed address; none when the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0);

}  // namespace support
