#pragma once
// GET requests of the updater: redirects followed only to HTTPS (plain HTTP
// only when allowed), the body handed over only for a status of 200 to 299,
// a size limit, and limits on time so that a server that trickles cannot
// hold an update for ever.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace app_updates {

struct TransferLimits {
  // The transfer fails when it stays below this rate for this long.
  long min_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
  // And when it lasts longer than base_deadline plus the time the body takes
  // at deadline_bytes_per_second (the announced size, else the size limit).
  std::chrono::seconds base_deadline{120};
  uint64_t deadline_bytes_per_second = 32 * 1024;

  std::chrono::milliseconds deadline_for(uint64_t size) const;
};

struct FetchOptions {
  bool allow_plain_http = false;
  uint64_t max_bytes = 0;
  std::string user_agent;
  TransferLimits limits;
  // Where the body of a 2xx answer goes, chunk by chunk; without it the body
  // is kept in FetchResult::body. An error ends the transfer with its text.
  std::function<support::Status(std::string_view chunk)> sink;
  // Called for every received chunk of a 2xx answer, after it was kept:
  // its length and the announced Content-Length, when there was one.
  std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)> on_chunk;
};

struct FetchResult {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;         // empty unless the status is 2xx and there is no sink
};

bool is_success(long status);

// "404 Not Found": the code with its standard reason phrase.
std::string status_text(long status, std::string_view server_reason = {});

// The error is the transport's text, the size-limit, deadline or sink text.
[[nodiscard]] support::Result<FetchResult> fetch(const std::string& url, const FetchOptions& options);

}  // namespace app_updates
