#pragma once
// A request whose answer body is read through a cap, so that a flooding or
// endless peer costs at most the cap in memory.
#include <cstddef>
#include <optional>
#include <string>

#include "support/http_client.h"
#include "support/result.h"

namespace support {

struct BoundedAnswer {
  HttpResponse head;  // status, reason and headers; its body is unused
  std::string body;   // at most the limit plus one byte
  bool too_large = false;
  std::optional<std::string> read_error;  // the body broke off after the head arrived
};

// Sends the request and keeps at most `limit` + 1 bytes of the body: the
// transfer stops as soon as the limit is passed. The error is the transport's
// text when no answer head arrived. The request's own on_chunk is replaced.
[[nodiscard]] Result<BoundedAnswer> http_request_bounded(HttpRequest request, size_t limit);

}  // namespace support
