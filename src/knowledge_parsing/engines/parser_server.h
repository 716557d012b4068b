#pragma once
// The worker's side of the text worker's protocol: each request answered by
// the engine it names.
#include "knowledge_parsing/protocol/parser_protocol.h"

namespace knowledge_parsing {

// The reply to one request of any kind; an engine that throws is an error reply.
Message answer_parser_request(const Message& request);

// Answers requests read from `in` on `out` (a socket) until `in` ends: 0
// then, 1 when a request could not be read or a reply not written.
int serve_parser_requests(int in, int out);

}  // namespace knowledge_parsing
