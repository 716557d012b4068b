// Feeds arbitrary bytes, cut into arbitrary receive sizes, to the loopback
// request reader under each server's limits, and checks what it promises.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/loopback_exchange.h"

namespace {

const support::LoopbackReadLimits* const kServers[] = {
    &support::kLoginCallbackLimits,
    &support::kGatewayBridgeLimits,
    &support::kKnowledgeMcpLimits,
    &support::kKnowledgeRelayLimits,
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_fault_of(const std::string& error, const support::LoopbackFaultTexts& t) {
  for (std::string_view text : {t.early_close, t.header_too_large, t.header_invalid, t.header_malformed,
                                t.chunked_refused, t.expectation_failed, t.missing_length, t.body_too_large,
                                t.body_incomplete}) {
    if (!text.empty() && error == text) return true;
  }
  for (std::string_view tmpl : {t.read_error, t.body_read_error}) {
    if (error.starts_with(tmpl.substr(0, tmpl.find("{}")))) return true;
  }
  return false;
}

bool check_refuses(uint8_t mode) { return mode & 16; }

}  // namespace

// Byte 0: the server (bits 0-1), a peer that stalls instead of closing at the
// end (bit 2), the real header and body limits instead of small ones (bit 3),
// a head check that refuses targets starting with "/r" (bit 4).
// Byte 1: the most bytes one receive returns (0 = the full read size).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t most = data[1] == 0 ? SIZE_MAX : data[1];
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  support::LoopbackReadLimits limits = *kServers[mode & 3];
  if (!(mode & 8)) {
    // Small limits so short inputs reach every branch.
    limits.header_limit = 200;
    limits.header_lines = 6;
    limits.body_limit = std::min<uint64_t>(limits.body_limit, 300);
  }
  const bool stall = mode & 4;

  size_t offset = 0;
  support::LoopbackReceive receive = [&](std::span<char> into) -> std::expected<size_t, int> {
    check(into.size() == limits.read_size);
    if (offset == stream.size()) {
      if (stall) return std::unexpected(EAGAIN);
      return 0;
    }
    size_t n = std::min({into.size(), most, stream.size() - offset});
    std::memcpy(into.data(), stream.data() + offset, n);
    offset += n;
    return n;
  };

  support::LoopbackHeadCheck head_check;
  if (check_refuses(mode))
    head_check = [](const support::LoopbackRequest& head) { return !head.target.starts_with("/r"); };
  auto got = support::read_loopback_request_from(receive, limits, head_check);
  if (!got) {
    check(is_fault_of(got.error(), limits.texts));
    return 0;
  }
  // A request is only accepted once its header block ended inside the limit.
  size_t block_end = stream.find("\r\n\r\n");
  check(block_end != std::string_view::npos);
  block_end += 4;
  check(block_end <= limits.header_limit);
  // The request line, the header lines allowed and the blank line.
  size_t line_ends = 0;
  for (size_t at = 0; (at = stream.substr(0, block_end).find("\r\n", at)) != std::string_view::npos; at += 2)
    ++line_ends;
  check(line_ends <= limits.header_lines + 2);
  check(support::is_valid_utf8(stream.substr(0, block_end)));
  // A refused head comes back at once, with no body read.
  check(got->body_read == !(check_refuses(mode) && got->target.starts_with("/r")));
  if (!got->body_read) check(got->body.empty());
  check(got->body.size() <= limits.body_limit);
  check(got->body == stream.substr(block_end, got->body.size()));
  for (const auto& [name, value] : got->headers) {
    for (char c : name) check(!(c >= 'A' && c <= 'Z'));
    check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);
  }
  // A read body was framed by one length alone, and its head had only
  // CR LF line ends.
  if (got->body_read) check(!got->headers.contains("transfer-encoding"));
  for (size_t i = 0; i < block_end; ++i) {
    if (stream[i] == '\n') check(i > 0 && stream[i - 1] == '\r');
    if (stream[i] == '\r') check(stream[i + 1] == '\n');
  }
  return 0;
}
