/*
 * Sends a request through http_request and collects the body in its own on_chunk, which cuts the
 * transfer off once the cap is passed.
 */
#include "support/http_bounded.h"

namespace support {

Result<BoundedAnswer> http_request_bounded(HttpRequest request, size_t limit) {
  BoundedAnswer answer;
  bool head_seen = false;
  request.on_chunk = [&](std::string_view chunk, const HttpResponse& head) {
    if (!head_seen) {
      answer.head = head;
      head_seen = true;
    }
    // body never exceeds limit + 1, so room cannot wrap. For example, with limit 10 and 8 bytes
    // held, room is 3: 11 bytes are kept, too_large is set and the transfer aborts.
    size_t room = limit + 1 - answer.body.size();
    answer.body.append(chunk.substr(0, room));
    if (answer.body.size() > limit) {
      answer.too_large = true;
      return false;
    }
    return true;
  };
  auto sent = http_request(request);
  if (!sent) {
    // Checked first because the abort from on_chunk makes http_request fail, yet the capped body
    // is still an answer.
    if (answer.too_large) return answer;
    if (!head_seen) return fail(std::move(sent.error()));
    answer.read_error = std::move(sent.error());
    return answer;
  }
  answer.head = std::move(*sent);
  return answer;
}

}  // namespace support
