/*
 * Implements the framing: each message is a 4-byte little-endian body length, then each field as
 * its own 4-byte length followed by its bytes. read_message reads the header, refuses a length
 * over the cap before allocating, reads the body and splits it with decode_fields. Read failures
 * are sorted from errno into FrameFailure kinds. append_document and read_document carry a
 * ParsedDocument as consecutive fields. index_field and read_index_field carry page indexes as
 * decimal text.
 */
#include "knowledge_parsing/protocol/parser_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "support/loopback_exchange.h"

namespace knowledge_parsing {
namespace {

constexpr size_t kLengthBytes = kFrameHeaderBytes;

// Lowest byte first. Example: 300 is written as 2c 01 00 00.
void put_length(std::string& out, uint64_t n) {
  for (size_t i = 0; i < kLengthBytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// The caller must supply at least kLengthBytes bytes; decode_fields checks this before each call.
uint64_t get_length(std::string_view bytes) {
  uint64_t n = 0;
  for (size_t i = 0; i < kLengthBytes; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return n;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until fd can be read or the deadline passes (false, errno ETIMEDOUT).
bool readable_in_time(int fd, const Deadline& deadline) {
  // Without a deadline the wait happens in read itself.
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so a fraction of a millisecond left still polls instead of timing out early.
    // Each poll is capped at 60 seconds and the time left is recomputed each pass, so interrupted
    // or long waits still end at the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    // Any event, a hang-up included, counts as readable; the read that follows then reports the
    // end or the error.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads exactly `size` bytes: false at an end of stream or an error
// (errno 0 for the end).
bool read_exact(int fd, char* into, size_t size, size_t& got, const Deadline& deadline) {
  // got keeps the progress even on failure, so the caller can tell a clean end before the first
  // byte from a cut message.
  got = 0;
  while (got < size) {
    if (!readable_in_time(fd, deadline)) return false;
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno 0 marks a plain end of stream for read_failure. A timeout leaves ETIMEDOUT and a
      // failed read keeps its own errno.
      if (n == 0) errno = 0;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

std::unexpected<FrameError> frame_error(FrameFailure kind, std::string detail = {}) {
  return std::unexpected(FrameError{kind, std::move(detail)});
}

std::unexpected<FrameError> read_failure(size_t got, std::string_view what) {
  if (errno == ETIMEDOUT) return frame_error(FrameFailure::TimedOut, std::string(what) + " not whole in time");
  if (errno != 0) return frame_error(FrameFailure::Failed, support::os_error_text(errno));
  return frame_error(FrameFailure::Cut, std::string(what) + " cut short after " + std::to_string(got) + " bytes");
}

}  // namespace

// The body length includes each field's own 4-byte length. Example: {"ok"} has body 6, giving 06
// 00 00 00, 02 00 00 00, 'o', 'k', 10 bytes in all.
std::string encode_message(const Message& message) {
  uint64_t body = 0;
  for (const auto& field : message) body += kLengthBytes + field.size();
  std::string out;
  out.reserve(kLengthBytes + body);
  put_length(out, body);
  for (const auto& field : message) {
    put_length(out, field.size());
    out += field;
  }
  return out;
}

// An empty body gives zero fields. A trailing fragment shorter than a length, or a length that
// runs past the bytes left, fails the whole decode.
std::optional<Message> decode_fields(std::string_view body) {
  Message fields;
  while (!body.empty()) {
    if (body.size() < kLengthBytes) return std::nullopt;
    uint64_t size = get_length(body);
    body.remove_prefix(kLengthBytes);
    if (size > body.size()) return std::nullopt;
    fields.emplace_back(body.substr(0, size));
    body.remove_prefix(size);
  }
  return fields;
}

support::Status write_message(int socket, const Message& message) {
  return support::write_all_to_socket(socket, encode_message(message));
}

std::expected<Message, FrameError> read_message(int fd, uint64_t cap, Deadline deadline) {
  char head[kLengthBytes];
  size_t got = 0;
  if (!read_exact(fd, head, kLengthBytes, got, deadline)) {
    // Closed only when the stream ended before any byte arrived. A partial header is Cut, Failed
    // or TimedOut instead.
    if (got == 0 && errno == 0) return frame_error(FrameFailure::Closed);
    return read_failure(got, "message length");
  }
  uint64_t size = get_length(std::string_view(head, kLengthBytes));
  // Checked before the body is allocated, so a bogus length never makes the reader reserve more
  // than cap bytes.
  if (size > cap) return frame_error(FrameFailure::TooLarge, std::to_string(size) + " bytes");
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), body.size(), got, deadline)) return read_failure(got, "message");
  auto fields = decode_fields(body);
  if (!fields) return frame_error(FrameFailure::Malformed, "fields do not add up to the message");
  return std::move(*fields);
}

void append_document(Message& out, const ParsedDocument& document) {
  out.push_back(document.page_count ? std::to_string(*document.page_count) : std::string());
  out.push_back(document.text);
  out.push_back(document.method);
  out.insert(out.end(), document.warnings.begin(), document.warnings.end());
}

std::optional<ParsedDocument> read_document(const Message& fields, size_t from) {
  if (fields.size() < from + 3) return std::nullopt;
  ParsedDocument document;
  const std::string& pages = fields[from];
  if (!pages.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(pages.data(), pages.data() + pages.size(), n);
    // The whole field must be digits: "12" reads, while "12a", " 12" and "-1" fail.
    if (ec != std::errc() || end != pages.data() + pages.size()) return std::nullopt;
    document.page_count = n;
  }
  document.text = fields[from + 1];
  document.method = fields[from + 2];
  // Every field after the method is taken as a warning, so nothing else may follow a document in
  // the same message.
  document.warnings.assign(fields.begin() + static_cast<std::ptrdiff_t>(from + 3), fields.end());
  return document;
}

std::string index_field(int index) { return std::to_string(index); }

std::optional<int> read_index_field(std::string_view field) {
  int n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // Accepts only whole non-negative decimal numbers that fit in an int. "", "-1", "3x" and values
  // too large fail.
  if (field.empty() || ec != std::errc() || end != field.data() + field.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace knowledge_parsing
