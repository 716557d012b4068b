#include "support/loopback_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"

namespace support {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string with_os_error(std::string_view tmpl, int errnum) {
  return fmt::format(fmt::runtime(tmpl), os_error_text(errnum));
}

// Waits until the socket is ready for `events` or the deadline passes; the
// error is the errno (ETIMEDOUT once the deadline has passed).
std::expected<void, int> wait_ready(int socket, short events, LoopbackClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LoopbackClock::now());
    if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
    pollfd fd{socket, events, 0};
    int n = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

// Splits on the same white space the trimming uses: a code point is white
// space when trimming the rest of the line removes it.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::string_view rest = trim_unicode(line);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size()) {
      std::string_view tail = rest.substr(i);
      if (trim_unicode(tail).data() != tail.data()) break;
      ++i;
      while (i < rest.size() && (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) ++i;
    }
    tokens.push_back(rest.substr(0, i));
    rest = trim_unicode(rest.substr(i));
  }
  return tokens;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What glibc's malloc takes for a block of `size` bytes: a size word in
// front, rounded up to 16 bytes, 32 at the least. (A block large enough to
// be mapped on its own takes whole pages: less than one more.)
constexpr size_t heap_block_bytes(size_t size) {
  return std::max<size_t>(32, (size + sizeof(size_t) + 15) & ~size_t{15});
}

// A string's own buffer, once it outgrows the characters kept inside the
// string object.
constexpr size_t kInlineChars = std::string().capacity();
size_t string_heap_bytes(const std::string& text) {
  return text.capacity() > kInlineChars ? heap_block_bytes(text.capacity() + 1) : 0;
}

using HeaderMap = decltype(LoopbackRequest::headers);
// One header's tree node: its colour and three links, then the name and
// value: some twenty times the bytes of a tiny header line.
constexpr size_t kHeaderNodeBytes = 4 * sizeof(void*) + sizeof(HeaderMap::value_type);
#ifdef __GLIBCXX__
static_assert(sizeof(std::_Rb_tree_node<HeaderMap::value_type>) == kHeaderNodeBytes);
#endif

size_t headers_heap_bytes(const HeaderMap& headers) {
  size_t bytes = 0;
  for (const auto& [name, value] : headers)
    bytes += heap_block_bytes(kHeaderNodeBytes) + string_heap_bytes(name) + string_heap_bytes(value);
  return bytes;
}

// Headers a second reader must not take differently from us: one of each.
constexpr std::string_view kSingleHeaders[] = {"host", "authorization", "content-length", "transfer-encoding"};

// False when the block repeats one of the single headers.
bool parse_header_block(std::string_view block, LoopbackRequest& request) {
  bool first = true;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    if (first) {
      first = false;
      auto tokens = split_whitespace(line);
      if (tokens.size() > 0) request.method = tokens[0];
      if (tokens.size() > 1) request.target = tokens[1];
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto [at, added] = request.headers.insert_or_assign(ascii_lower(trim_unicode(line.substr(0, colon))),
                                                        std::string(trim_unicode(line.substr(colon + 1))));
    if (!added && std::ranges::find(kSingleHeaders, at->first) != std::end(kSingleHeaders)) return false;
  }
  return true;
}

// The first CR or LF in [from, to) that is not part of a CR LF pair, or npos;
// a CR at `to`'s edge waits for the byte after it. `line_ends` counts the
// pairs passed.
size_t find_bare_line_end(std::string_view bytes, size_t from, size_t to, size_t& checked, size_t& line_ends) {
  size_t i = from;
  for (; i < to; ++i) {
    if (bytes[i] == '\n') {
      if (i == 0 || bytes[i - 1] != '\r') return i;
      ++line_ends;
    }
    if (bytes[i] == '\r') {
      if (i + 1 >= bytes.size()) break;
      if (bytes[i + 1] != '\n') return i;
    }
  }
  checked = i;
  return std::string_view::npos;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

LoopbackRequestReader::LoopbackRequestReader(const LoopbackReadLimits& limits, const LoopbackHeadCheck* check)
    : limits_(&limits), check_(check) {}

bool LoopbackRequestReader::received(std::string_view bytes) {
  if (outcome_) return true;
  const LoopbackFaultTexts& texts = limits_->texts;
  if (admitted_) {
    if (bytes.empty()) return finish(fail(std::string(texts.body_incomplete)));
    return take_body(bytes);
  }
  if (bytes.empty()) return finish(fail(std::string(texts.early_close)));
  size_t searched_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(bytes);
  // Checked before the search: a terminator that arrives in the read
  // crossing the limit does not rescue the block.
  if (buffer_.size() > limits_->header_limit) return finish(fail(std::string(texts.header_too_large)));
  size_t end = buffer_.find(kHeaderEnd, searched_from);
  // A bare LF or CR ends a line for some readers and not for others: such
  // a head is refused as soon as it shows one, not at the deadline.
  size_t head_end = end == std::string::npos ? buffer_.size() : end + kHeaderEnd.size();
  if (find_bare_line_end(buffer_, scanned_, head_end, scanned_, line_ends_) != std::string::npos)
    return fail_with(texts.header_malformed);
  // Each header line costs a parsed entry, many times its bytes, and the
  // time to make it: a head of many lines is refused before it is parsed,
  // as soon as it shows them. The request line and the blank line that
  // ends the head are not header lines.
  if (line_ends_ > limits_->header_lines + 2) return finish(fail(std::string(texts.header_too_large)));
  if (end == std::string::npos) return false;
  header_length_ = end + kHeaderEnd.size();
  if (judge_head()) return true;
  // Admitted: the head is parsed, so its bytes go; what came after it is
  // the body's start.
  const std::string block = std::exchange(buffer_, {});
  return take_body(std::string_view(block).substr(header_length_));
}

bool LoopbackRequestReader::take_body(std::string_view bytes) {
  std::string& body = request_.body;
  body.append(bytes.substr(0, body_length_ - body.size()));
  if (body.size() < body_length_) return false;
  continue_wanted_ = false;
  return finish(std::move(request_));
}

size_t LoopbackRequestReader::held_bytes() const {
  if (!admitted_) return string_heap_bytes(buffer_);
  return headers_held_ + string_heap_bytes(request_.method) + string_heap_bytes(request_.target) +
         string_heap_bytes(request_.body);
}

bool LoopbackRequestReader::failed(int error) {
  if (outcome_) return true;
  const LoopbackFaultTexts& texts = limits_->texts;
  return finish(fail(with_os_error(header_length_ == 0 ? texts.read_error : texts.body_read_error, error)));
}

bool LoopbackRequestReader::judge_head() {
  const LoopbackFaultTexts& texts = limits_->texts;
  std::string_view block(buffer_.data(), header_length_);
  if (!is_valid_utf8(block)) return finish(fail(std::string(texts.header_invalid)));
  if (!parse_header_block(block, request_)) return fail_with(texts.header_malformed);
  const auto& headers = request_.headers;
  auto length_header = headers.find("content-length");
  const bool coded = headers.contains("transfer-encoding");
  std::optional<uint64_t> length;
  if (length_header != headers.end()) {
    length = parse_content_length(length_header->second);
    // Both framings at once, or a length that is no number: another reader
    // would find a different end of this body.
    if (!length || coded) return fail_with(texts.header_malformed);
  }
  if (check_ && *check_ && !(*check_)(request_)) {
    request_.body_read = false;
    buffer_ = {};
    return finish(std::move(request_));
  }
  if (coded) return fail_with(texts.chunked_refused);
  if (!length) {
    if (limits_->content_length == ContentLengthRule::required) return fail_with(texts.missing_length);
    length = 0;
  }
  if (*length > limits_->body_limit) return fail_with(texts.body_too_large);
  if (auto expect = headers.find("expect"); expect != headers.end()) {
    if (!equals_ascii_nocase(expect->second, "100-continue")) return fail_with(texts.expectation_failed);
    continue_wanted_ = buffer_.size() < header_length_ + *length;
  }
  admitted_ = true;
  body_length_ = static_cast<size_t>(*length);
  headers_held_ = headers_heap_bytes(headers);
  return false;
}

bool LoopbackRequestReader::fail_with(std::string_view text) { return finish(fail(std::string(text))); }

bool LoopbackRequestReader::finish(Result<LoopbackRequest> outcome) {
  outcome_ = std::move(outcome);
  return true;
}

Result<LoopbackRequest> LoopbackRequestReader::take() { return std::move(*outcome_); }

namespace {

Result<LoopbackRequest> read_request(const LoopbackReceive& receive, const LoopbackReadLimits& limits,
                                     const LoopbackHeadCheck& check, const std::function<void()>& send_continue) {
  LoopbackRequestReader reader(limits, &check);
  std::vector<char> chunk(reader.read_size());
  for (;;) {
    auto got = receive(chunk);
    bool done = got ? reader.received(std::string_view(chunk.data(), *got)) : reader.failed(got.error());
    if (done) return reader.take();
    if (reader.take_continue() && send_continue) send_continue();
  }
}

}  // namespace

Result<LoopbackRequest> read_loopback_request_from(const LoopbackReceive& receive,
                                                   const LoopbackReadLimits& limits, const LoopbackHeadCheck& check) {
  return read_request(receive, limits, check, {});
}

LoopbackFault loopback_fault_kind(const LoopbackReadLimits& limits, std::string_view fault) {
  const LoopbackFaultTexts& texts = limits.texts;
  if (fault == texts.header_malformed) return LoopbackFault::malformed;
  if (fault == texts.chunked_refused) return LoopbackFault::length_required;
  if (fault == texts.expectation_failed) return LoopbackFault::expectation_failed;
  return LoopbackFault::unreadable;
}

std::string_view loopback_fault_status(const LoopbackReadLimits& limits, std::string_view fault,
                                       std::string_view unreadable) {
  switch (loopback_fault_kind(limits, fault)) {
    case LoopbackFault::malformed:
      return "400 Bad Request";
    case LoopbackFault::length_required:
      return "411 Length Required";
    case LoopbackFault::expectation_failed:
      return "417 Expectation Failed";
    case LoopbackFault::unreadable:
      break;
  }
  return unreadable;
}

Result<LoopbackRequest> read_loopback_request(int socket, const LoopbackReadLimits& limits,
                                              const LoopbackHeadCheck& check,
                                              std::optional<LoopbackClock::time_point> end) {
  auto deadline = LoopbackClock::now() + limits.request_deadline;
  if (end && *end < deadline) deadline = *end;
  LoopbackReceive receive = [socket, deadline](std::span<char> into) -> std::expected<size_t, int> {
    for (;;) {
      TRY(wait_ready(socket, POLLIN, deadline));
      ssize_t n = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
    }
  };
  // The interim answer is a few bytes on a fresh socket: it goes out at once or not at all.
  auto send_continue = [socket] { (void)!::send(socket, kContinueAnswer.data(), kContinueAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT); };
  return read_request(receive, limits, check, send_continue);
}

bool has_loopback_host(const LoopbackRequest& head) {
  auto it = head.headers.find("host");
  if (it == head.headers.end()) return true;
  std::string host = ascii_lower(it->second);
  std::string_view name = host;
  size_t port_at = name.starts_with('[') ? name.find(']') + 1 : name.rfind(':');
  if (port_at == 0) return false;  // "[" without its "]"
  if (port_at != std::string_view::npos && port_at < name.size()) {
    std::string_view port = name.substr(port_at);
    if (port.size() < 2 || port.front() != ':' ||
        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    name = name.substr(0, port_at);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool is_from_web_page(const LoopbackRequest& head) {
  return !has_loopback_host(head) || head.headers.contains("origin");
}

Status write_all_to_socket(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_all_to_socket(int socket, std::string_view bytes, LoopbackClock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
      if (auto ready = wait_ready(socket, POLLOUT, deadline); !ready) return fail(os_error_text(ready.error()));
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string http_response_head(std::string_view status, std::string_view content_type, size_t body_size) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, content_type, body_size);
}

void write_http_response(int socket, std::string_view status, std::string_view content_type,
                         std::string_view body) {
  std::string head = http_response_head(status, content_type, body.size());
  // Head and body in one call: sent apart, each wakes the peer.
  std::string_view parts[] = {head, body};
  size_t first = 0;
  while (first < 2) {
    iovec vectors[2];
    int count = 0;
    for (size_t i = first; i < 2; ++i)
      vectors[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto sent = static_cast<size_t>(n);
    for (; first < 2 && sent >= parts[first].size(); ++first) sent -= parts[first].size();
    if (first < 2) parts[first].remove_prefix(sent);
  }
}

void write_json_response(int socket, std::string_view status, std::string_view body) {
  write_http_response(socket, status, "application/json; charset=utf-8", body);
}

void close_loopback_connection(int socket) {
  ::shutdown(socket, SHUT_WR);
  // One second in all: a peer trickling bytes cannot stretch it.
  const auto deadline = LoopbackClock::now() + std::chrono::seconds(1);
  char buffer[4096];
  size_t drained = 0;
  while (drained < 1024 * 1024 && wait_ready(socket, POLLIN, deadline)) {
    ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(socket);
}

}  // namespace support
