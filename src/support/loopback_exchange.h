#pragma once
// The one request reader and answer form of every loopback HTTP server
// (login callback, gateway bridge, knowledge MCP server, knowledge relay).
// One request per connection: read it whole, answer once, close. A request
// has one deadline for its head and body together, and a server may judge
// the head before any body byte is read. Heads are read strictly: a head two
// peers could read differently (a bare LF, a repeated Host, Authorization,
// Content-Length or Transfer-Encoding, a length that is no plain number,
// both a length and a transfer coding) is refused at once, and so is one of
// more header lines than its server allows, before it is parsed.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace support {

struct LoopbackRequest {
  std::string method;  // first token of the request line, as sent
  std::string target;  // second token, as sent (query included)
  std::map<std::string, std::string> headers;  // names trimmed and lower-cased
  std::string body;    // exactly the accepted Content-Length bytes
  bool body_read = true;  // false: the head check refused it, no body was read
};

enum class ContentLengthRule { optional, required };

// What kind of answer a read fault calls for: most are the server's own
// fault answer; a head that breaks the framing rules is 400, a body without
// a length 411, an expectation other than 100-continue 417.
enum class LoopbackFault { unreadable, malformed, length_required, expectation_failed };

// A server's texts for each way a read can fail. "{}" in the two read-error
// templates is the system error text.
struct LoopbackFaultTexts {
  std::string_view read_error;
  std::string_view body_read_error;
  std::string_view early_close;
  std::string_view header_too_large;
  std::string_view header_invalid;
  std::string_view header_malformed;    // 400: framing a second reader could take otherwise
  std::string_view chunked_refused;     // 411: a transfer coding instead of a length
  std::string_view expectation_failed;  // 417: an Expect other than 100-continue
  std::string_view missing_length;      // only where Content-Length is required
  std::string_view body_too_large;
  std::string_view body_incomplete;
};

struct LoopbackReadLimits {
  std::chrono::milliseconds request_deadline;  // the whole request: head and body
  size_t read_size;
  size_t header_limit;
  size_t header_lines;  // after the request line; more is as a head too large
  uint64_t body_limit;
  ContentLengthRule content_length;
  LoopbackFaultTexts texts;
};

// The interim answer to "Expect: 100-continue", sent once the head is admitted.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The four servers' fixed limit sets (loopback_limits.cpp).
extern const LoopbackReadLimits kLoginCallbackLimits;
extern const LoopbackReadLimits kGatewayBridgeLimits;
extern const LoopbackReadLimits kKnowledgeMcpLimits;
extern const LoopbackReadLimits kKnowledgeRelayLimits;

// Judges a request by its head (method, target, headers) once the header
// block is read: false stops the read there, and the request comes back
// with `body_read` false and no body, for the server's own refusal.
using LoopbackHeadCheck = std::function<bool(const LoopbackRequest& head)>;

using LoopbackClock = std::chrono::steady_clock;

// Reads one request from an accepted socket; the error is the server's
// fault text. The whole request must arrive within the limits' deadline, or
// by `end` when that comes first; a late one fails with the read-error
// text of a time-out.
[[nodiscard]] Result<LoopbackRequest> read_loopback_request(
    int socket, const LoopbackReadLimits& limits, const LoopbackHeadCheck& check = {},
    std::optional<LoopbackClock::time_point> end = std::nullopt);

// The kind of a fault text of these limits.
[[nodiscard]] LoopbackFault loopback_fault_kind(const LoopbackReadLimits& limits, std::string_view fault);

// The status text of a fault's answer ("411 Length Required"...), or
// `unreadable` for a fault the server answers its own way.
[[nodiscard]] std::string_view loopback_fault_status(const LoopbackReadLimits& limits, std::string_view fault,
                                                     std::string_view unreadable);

// The reader itself, fed one receive at a time, so an event loop and a
// blocking socket read alike: `received` takes what one receive returned
// (empty: the peer closed), `failed` a receive error (ETIMEDOUT once the
// request's deadline passed); each says whether the request is finished,
// read or failed, and `take` then gives it. The head is judged by `check`
// (kept by the caller) as soon as the header block is complete.
class LoopbackRequestReader {
 public:
  explicit LoopbackRequestReader(const LoopbackReadLimits& limits, const LoopbackHeadCheck* check = nullptr);
  // How many bytes each receive asks for.
  size_t read_size() const { return std::max<size_t>(limits_->read_size, 1); }
  bool received(std::string_view bytes);
  bool failed(int error);
  [[nodiscard]] Result<LoopbackRequest> take();
  // Whether the head was admitted (its body, if any, is being read).
  bool admitted() const { return admitted_; }
  // The heap the request read so far holds, as the allocator counts it:
  // the head's buffer until the head is judged; once it is admitted, the
  // parsed request (a tree node per header, every string's own buffer)
  // and its body so far, the head's bytes being freed.
  size_t held_bytes() const;
  // True once after an admitted head asked for "100 Continue": the caller
  // sends kContinueAnswer before the peer sends its body.
  bool take_continue() { return std::exchange(continue_wanted_, false); }

 private:
  bool judge_head();
  bool take_body(std::string_view bytes);
  bool finish(Result<LoopbackRequest> outcome);
  bool fail_with(std::string_view text);

  const LoopbackReadLimits* limits_;
  const LoopbackHeadCheck* check_;
  std::string buffer_;        // the head, until it is judged
  size_t header_length_ = 0;  // 0 until the header block is complete
  size_t scanned_ = 0;        // head bytes checked for bare line ends
  size_t line_ends_ = 0;      // CR LF pairs among them
  size_t body_length_ = 0;    // announced by the admitted head
  size_t headers_held_ = 0;   // the parsed headers' heap
  bool admitted_ = false;
  bool continue_wanted_ = false;
  LoopbackRequest request_;
  std::optional<Result<LoopbackRequest>> outcome_;
};

// The same procedure over any byte source: `receive` fills the span and
// returns the count (0 = the peer closed) or an errno.
using LoopbackReceive = std::function<std::expected<size_t, int>(std::span<char>)>;
[[nodiscard]] Result<LoopbackRequest> read_loopback_request_from(const LoopbackReceive& receive,
                                                                 const LoopbackReadLimits& limits,
                                                                 const LoopbackHeadCheck& check = {});

// Whether the request's Host, when it has one, names this machine's loopback
// (127.0.0.1, localhost or [::1], with or without a port). Anything else is
// a web page reaching us through a name that re-resolved (DNS rebinding).
[[nodiscard]] bool has_loopback_host(const LoopbackRequest& head);

// What no caller of a server without browser callers sends: a foreign Host
// or any Origin.
[[nodiscard]] bool is_from_web_page(const LoopbackRequest& head);

// A Content-Length value: ASCII digits with at most one leading '+', fitting
// 64 bits; anything else is no value (and the request a malformed one).
[[nodiscard]] std::optional<uint64_t> parse_content_length(std::string_view value);

// Sends every byte with MSG_NOSIGNAL (a closed peer is an error, never a
// SIGPIPE), repeating interrupted sends. The error is the OS error text.
[[nodiscard]] Status write_all_to_socket(int socket, std::string_view bytes);

// The same within a deadline: a peer that stops reading fails the write
// with the time-out text once it passes, so it cannot hold the writer.
[[nodiscard]] Status write_all_to_socket(int socket, std::string_view bytes, LoopbackClock::time_point deadline);

// "HTTP/1.1 {status}" with Content-Type, Content-Length, Cache-Control:
// no-store and Connection: close, and the blank line.
[[nodiscard]] std::string http_response_head(std::string_view status, std::string_view content_type,
                                             size_t body_size);

// That head, then the body. Write failures are ignored.
void write_http_response(int socket, std::string_view status, std::string_view content_type,
                         std::string_view body);

// The same with "application/json; charset=utf-8".
void write_json_response(int socket, std::string_view status, std::string_view body);

// Ends a connection after its answer: stops sending, drains what the peer
// still sends for up to a second in all (so unread request bytes do not turn
// the close into a reset that loses the answer), then closes.
void close_loopback_connection(int socket);

}  // namespace support
