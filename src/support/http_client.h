#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = 0;  // 0: the client's default
  long total_timeout_ms = 0;    // 0: no overall limit
  bool follow_redirects = false;
  long max_redirects = 0;       // 0: the client's default
  // Comma-separated schemes allowed for the request and for redirects
  // ("https", "http,https"); empty: the client's default.
  std::string protocols;
  // The transfer fails when it stays below low_speed_bytes a second for
  // low_speed_seconds: a peer that trickles cannot hold it for ever.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  bool no_proxy = false;        // ignore every proxy setting of the environment
  // Leaves the connection open after a complete answer, in a cache shared by
  // every thread, for a later request to the same origin with the same
  // settings. Never with `resolve` pins: those always make their own.
  bool reuse_connection = false;
  // Name resolution pinned per host: "host:port:addr[,addr...]" entries, so
  // the connection can only reach addresses the caller has checked.
  std::vector<std::string> resolve;
  std::string ca_file;  // trust these CAs instead of the system bundle
  std::string user_agent;
  // When set, the body is streamed here chunk by chunk instead of being kept.
  // The second argument is the answer so far (status, reason, headers,
  // content_length; no body). Returning false aborts the transfer.
  std::function<bool(std::string_view chunk, const HttpResponse& head)> on_chunk;
  // Called after each pass over the bytes that have arrived, before the
  // client waits for more, the transfer's last pass included: a caller may
  // gather a pass's chunks and pass them on together here. Returning false
  // aborts the transfer.
  std::function<bool()> on_drained;
  // Called once the final header block has arrived, before any body byte.
  // Returning false aborts the transfer.
  std::function<bool(const HttpResponse& head)> on_head;
  // Asked now and then while the transfer runs (about once a second, and
  // whenever data moves): false aborts it, so a caller whose own peer left
  // need not wait for a silent server.
  std::function<bool()> keep_going;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, e.g. "Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::optional<uint64_t> content_length;

  // First header with that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // What a caller says of an answer it refuses for its status: "HTTP 500 Internal Server Error".
  std::string status_error() const;
};

// Whether text may be sent as a header value: tabs and visible ASCII only,
// so that no value can end its line (CR, LF), be cut short (NUL) or carry
// another control character. The one check of every header value sent.
bool is_valid_header_value(std::string_view value);

// What a request that found no descriptor for its socket fails with: the
// shortage is this machine's, whatever the peer.
inline constexpr std::string_view kDescriptorShortageText = "本机文件描述符不足，暂时无法发出请求，请稍后重试";

// One blocking request. Any answer (whatever its status) is a success; the
// error is the transport's description (refused, time-out, TLS...), or
// kDescriptorShortageText when the process is out of descriptors. A
// header whose value fails the check above fails the request with "invalid
// value for header `{name}`" (one whose name is no token with "invalid
// header name `{name}`"), and nothing is sent.
[[nodiscard]] Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace support
