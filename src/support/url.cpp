/*
 * Wraps libcurl's URL API: parse_url passes text through a CURLU handle to validate and normalise
 * it, and url_part copies one part out of a handle into a std::string.
 */
#include "support/url.h"

#include <curl/curl.h>

namespace support {

Result<std::string> parse_url(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return fail("out of memory");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  std::string out;
  if (rc == CURLUE_OK) {
    char* full = nullptr;
    rc = curl_url_get(url, CURLUPART_URL, &full, 0);
    if (rc == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(url);
  // rc holds whichever of the set or get calls failed.
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return out;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace support
