/*
 * Performs the updater's GET requests through the shared HTTP client and enforces size and time
 * limits inside its chunk callback. The transport gets a fixed connect timeout, a low-speed cutoff
 * and a total timeout sized for the largest allowed body. Each 2xx chunk is then checked against
 * the size limit and a deadline recomputed from the announced or allowed size. Only then does it
 * go to the sink or the in-memory body. A stop decided by the callback is reported in preference
 * to the transport's own error.
 */
#include "app_updates/fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/http_client.h"

namespace app_updates {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::chrono::milliseconds TransferLimits::deadline_for(uint64_t size) const {
  uint64_t rate = std::max<uint64_t>(deadline_bytes_per_second, 1);
  // Splits size/rate into whole seconds and a remainder so that size*1000 cannot overflow; a rate
  // of 0 counts as 1. With the defaults, 64 KiB at 32 KiB/s gives 120000 + 2000 = 122000 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(base_deadline) +
         std::chrono::milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status, std::string_view server_reason) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: reason = server_reason; break;
  }
  // An unlisted status with no server reason is reported as its bare number, such as "599".
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

support::Result<FetchResult> fetch(const std::string& url, const FetchOptions& options) {
  const uint64_t max = options.max_bytes;
  const auto started = Clock::now();
  FetchResult result;
  uint64_t received = 0;
  std::optional<std::string> stopped;  // why the transfer was ended here

  support::HttpRequest request;
  request.url = url;
  request.protocols = options.allow_plain_http ? "http,https" : "https";
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.connect_timeout_ms = 30000;
  request.low_speed_bytes = options.limits.min_bytes_per_second;
  request.low_speed_seconds = static_cast<long>(options.limits.low_speed_window.count());
  // The deadline of the largest allowed body bounds everything, headers
  // included; the announced size narrows it once it is known.
  const auto longest = options.limits.deadline_for(max > 0 ? max : uint64_t{1} << 30);
  request.total_timeout_ms = static_cast<long>(longest.count());
  request.user_agent = options.user_agent;
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse& head) {
    // The body of a failed request is not the package: drop it unseen.
    if (!is_success(head.status)) return true;
    const auto& length = head.content_length;
    // Stops before the chunk is kept when it would push the total past max, or when the announced
    // Content-Length already exceeds max. A max of 0 disables both checks.
    if (max > 0 && (received + chunk.size() > max || (length && *length > max))) {
      stopped = fmt::format("the answer is larger than {} bytes", max);
      return false;
    }
    // Uses the announced length when it fits the limit, else the limit itself. With no limit it
    // uses the bytes received so far, so such a transfer's deadline grows only with what has
    // already arrived.
    auto deadline = options.limits.deadline_for(length && *length <= max ? *length : (max > 0 ? max : received));
    if (Clock::now() - started > deadline) {
      stopped = fmt::format("the transfer did not finish within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
      return false;
    }
    // A sink error ends the transfer, and its text becomes the result's error.
    if (options.sink) {
      if (auto kept = options.sink(chunk); !kept) {
        stopped = kept.error();
        return false;
      }
    } else {
      result.body.append(chunk);
    }
    // Counted only after the chunk was kept, so the size check and on_chunk see kept data only.
    received += chunk.size();
    if (options.on_chunk) options.on_chunk(chunk.size(), length);
    return true;
  };

  auto answer = support::http_request(request);
  // The callback's own reason wins over whatever the transport reports for the transfer it
  // aborted.
  if (stopped) return support::fail(*stopped);
  if (!answer) return support::fail(answer.error());
  result.status = answer->status;
  result.status_text = status_text(answer->status, answer->reason);
  // Keeps the body empty for every non-2xx status, as FetchResult promises.
  if (!is_success(answer->status)) result.body.clear();
  return result;
}

}  // namespace app_updates
