/*
 * Builds the HTTP answers the bridge writes itself: a complete answer with Content-Length and
 * Connection: close, a JSON error object, and a chunked event stream's head, chunks and closing
 * empty chunk. Each head is formatted in full before anything is sent, and the request id enters
 * it only through request_id_line, which passes it through sanitize_header_value. A complete
 * answer is sent as head, then body, and the first failed write is returned with its context.
 * Stream writes go through send_bytes, which applies a deadline only when one is given; a stream
 * must be written as head, any number of chunks, then its end.
 */
#include "gateway_bridge/bridge_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <utility>

#include "support/loopback_exchange.h"

namespace gateway_bridge {
namespace {

// Size limit for one chunk. A 40000-byte write leaves as chunks of 16384, 16384 and 7232 bytes.
constexpr size_t kSseChunkLimit = 16384;

// The array length must match the number of entries. reason_phrase scans the entries in order.
constexpr std::array<std::pair<long, std::string_view>, 9> kReasons{{
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {411, "Length Required"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {503, "Service Unavailable"},
}};

// With no id this returns an empty string, so the head simply lacks the line. Otherwise the header
// line carries its own CRLF, because the head formats it directly before the blank line that ends
// the headers.
std::string request_id_line(const std::optional<std::string>& request_id) {
  if (!request_id) return {};
  return fmt::format("X-Request-ID: {}\r\n", sanitize_header_value(*request_id));
}

// Picks the write overload that takes a deadline only when one is set.
support::Status send_bytes(int socket, std::string_view bytes, WriteDeadline deadline) {
  return deadline ? support::write_all_to_socket(socket, bytes, *deadline) : support::write_all_to_socket(socket, bytes);
}

}  // namespace

// Counts kept UTF-8 sequences rather than bytes, so a multi-byte character is never cut in half.
// Dropped CR or LF bytes do not count toward the 200.
std::string sanitize_header_value(std::string_view text) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < text.size() && characters < 200;) {
    auto byte = static_cast<unsigned char>(text[i]);
    // A UTF-8 sequence is copied whole: its length from the lead byte.
    size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // Clamps a sequence cut off by the end of the text. For example, a trailing lone 0xE2 byte
    // copies just that one byte instead of reading past the end.
    length = std::min(length, text.size() - i);
    // Example: "a\r\nb" becomes "ab", which counts as 2 characters.
    if (byte != '\r' && byte != '\n') {
      out.append(text.substr(i, length));
      ++characters;
    }
    i += length;
  }
  return out;
}

std::string_view reason_phrase(long status) {
  for (const auto& [code, reason] : kReasons)
    if (code == status) return reason;
  return "Bad Gateway";
}

std::string gateway_error_body(std::string_view code, std::string_view message,
                               const std::optional<std::string>& request_id) {
  support::Json error = support::Json::object();
  error["code"] = code;
  error["message"] = message;
  error["request_id"] = request_id ? support::Json(*request_id) : support::Json(nullptr);
  error["type"] = "tavo_gateway_error";
  support::Json body = support::Json::object();
  body["error"] = std::move(error);
  return support::dump_json(body);
}

// The blank line after the optional X-Request-ID line ends the head. Content-Length is body_size,
// so the caller must then send exactly that many bytes.
std::string gateway_response_head(long status, std::string_view content_type, size_t body_size,
                                  const std::optional<std::string>& request_id) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                     reason_phrase(status), content_type, body_size, request_id_line(request_id));
}

// The head and the body are returned as one string with no request id, ready to be sent in a
// single write.
std::string gateway_error_answer(long status, std::string_view code, std::string_view message) {
  std::string body = gateway_error_body(code, message, std::nullopt);
  return gateway_response_head(status, "application/json", body.size(), std::nullopt) + body;
}

// If the head fails, the body is not attempted.
support::Status write_gateway_response(int socket, long status, std::string_view content_type, std::string_view body,
                                       const std::optional<std::string>& request_id) {
  std::string head = gateway_response_head(status, content_type, body.size(), request_id);
  if (auto sent = support::write_all_to_socket(socket, head); !sent)
    return support::fail(fmt::format("写入响应头失败: {}", sent.error()));
  if (auto sent = support::write_all_to_socket(socket, body); !sent)
    return support::fail(fmt::format("写入响应失败: {}", sent.error()));
  return {};
}

support::Status write_gateway_error(int socket, long status, std::string_view code, std::string_view message,
                                    const std::optional<std::string>& request_id) {
  return write_gateway_response(socket, status, "application/json", gateway_error_body(code, message, request_id),
                                request_id);
}

support::Status write_sse_head(int socket, const std::optional<std::string>& request_id, WriteDeadline deadline,
                               std::string_view first_bytes) {
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n{}\r\n",
      request_id_line(request_id));
  // The first event leaves with the head: the client wakes once for both.
  const bool together = !first_bytes.empty() && first_bytes.size() <= kSseChunkLimit;
  // The size line is hexadecimal: a 300-byte first event is framed as "12C\r\n", the bytes, then
  // "\r\n".
  if (together) fmt::format_to(std::back_inserter(head), "{:X}\r\n{}\r\n", first_bytes.size(), first_bytes);
  if (auto sent = send_bytes(socket, head, deadline); !sent)
    return support::fail(fmt::format("写入流式响应头失败: {}", sent.error()));
  // With empty first bytes, write_sse_chunk sends nothing. This matters because an empty chunk
  // would end the chunked body at once. First bytes over the limit follow the head as separate
  // chunks.
  if (!together) return write_sse_chunk(socket, first_bytes, deadline);
  return {};
}

support::Status write_sse_chunk(int socket, std::string_view bytes, WriteDeadline deadline) {
  std::string frame;
  // An empty input writes nothing and succeeds, so no zero-length chunk is ever produced here.
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kSseChunkLimit);
    bytes.remove_prefix(piece.size());
    // Size line, bytes and end in one send: each event leaves in one segment.
    frame.clear();
    fmt::format_to(std::back_inserter(frame), "{:X}\r\n", piece.size());
    frame.append(piece);
    frame.append("\r\n");
    // A failure here leaves earlier chunks already sent.
    if (auto sent = send_bytes(socket, frame, deadline); !sent)
      return support::fail(fmt::format("写入 SSE 分块失败: {}", sent.error()));
  }
  return {};
}

support::Status write_sse_end(int socket, WriteDeadline deadline) {
  // The zero-size chunk and empty trailer end the chunked body.
  if (auto sent = send_bytes(socket, "0\r\n\r\n", deadline); !sent)
    return support::fail(fmt::format("结束 SSE 响应失败: {}", sent.error()));
  return {};
}

// Each entry id is the prefix plus model_id, in the vector's order.
support::Json list_gateway_models(const std::vector<GatewayModel>& models) {
  support::Json data = support::Json::array();
  for (const auto& model : models) {
    support::Json entry = support::Json::object();
    entry["id"] = "tavo-gateway:" + model.model_id;
    entry["object"] = "model";
    entry["owned_by"] = "tavo-gateway";
    data.push_back(std::move(entry));
  }
  return data;
}

std::string gateway_model_list_body(const std::vector<GatewayModel>& models) {
  support::Json body = support::Json::object();
  body["data"] = list_gateway_models(models);
  body["object"] = "list";
  return support::dump_json(body);
}

}  // namespace gateway_bridge
