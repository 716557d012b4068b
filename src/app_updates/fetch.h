#pragma once
// GET requests of the updater, on libcurl: redirects followed only to
// HTTPS (plain HTTP only when allowed), the body handed over only for a
// status of 200 to 299, and a size limit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace app_updates {

struct FetchOptions {
  bool allow_plain_http = false;
  uint64_t max_bytes = 0;
  std::string user_agent;
  // Called for every received chunk of a 2xx answer, after it was kept:
  // its length and the announced Content-Length, when there was one.
  std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)> on_chunk;
};

struct FetchResult {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;         // empty unless the status is 2xx
};

bool is_success(long status);

// "404 Not Found": the code with its standard reason phrase.
std::string status_text(long status, std::string_view server_reason = {});

// The error is the transport's text, or the size-limit text.
[[nodiscard]] support::Result<FetchResult> fetch(const std::string& url, const FetchOptions& options);

}  // namespace app_updates
