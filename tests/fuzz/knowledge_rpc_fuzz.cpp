// Feeds arbitrary bodies (and a few request lines) to the knowledge MCP
// server's HTTP and JSON-RPC answer, and checks the shape of every answer.
// The store stays out: it cannot be opened, so tool calls end in tool errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/libraries.h"
#include "knowledge/search.h"
#include "knowledge_bridge/knowledge_rpc.h"

// Never reached: the opener below fails before the store is read.
namespace knowledge {
support::Result<std::vector<SearchHit>> search_knowledge(const KnowledgeStore&, const std::optional<std::string>&,
                                                         std::string_view, size_t) {
  std::abort();
}
support::Result<std::vector<LibrarySummary>> list_libraries(const KnowledgeStore&) { std::abort(); }
support::Json library_summaries_json(const std::vector<LibrarySummary>&) { std::abort(); }
}  // namespace knowledge

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

const knowledge_bridge::StoreOpener kNoStore = []() -> support::Result<knowledge::KnowledgeStore> {
  return support::fail("no store");
};

constexpr std::string_view kPath = "/mcp/0123456789abcdef0123456789abcdef";

}  // namespace

// Byte 0 picks the request line: the right one, a GET, a wrong path or a
// query string. The rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  support::LoopbackRequest request{"POST", std::string(kPath), {}, {}};
  switch (data[0] & 3) {
    case 1: request.method = "GET"; break;
    case 2: request.target = "/mcp/other"; break;
    case 3: request.target += "?x"; break;
    default: break;
  }
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  auto answer = knowledge_bridge::answer_knowledge_request(kNoStore, kPath, request);
  if (request.target != kPath) {
    check(answer.status == "404 Not Found");
    return 0;
  }
  if (request.method != "POST") {
    check(answer.status == "405 Method Not Allowed");
    return 0;
  }
  if (answer.status == "202 Accepted") {
    check(answer.body.empty());
    return 0;
  }
  // Every other answer is compact JSON that can be read back; a number id
  // keeps the text it was sent with, so only other ones read back the same.
  json body = json::parse(answer.body);
  if (!body["id"].is_number()) check(body.dump(-1, ' ', false, json::error_handler_t::replace) == answer.body);
  check(body["jsonrpc"] == "2.0" && body.contains("id"));
  if (answer.status == "400 Bad Request") {
    // A parse error, or one error for a whole batch.
    check((body["error"]["code"] == -32700 || body["error"]["code"] == -32600) && body["id"].is_null());
    if (body["error"]["code"] == -32600) check(json::parse(request.body).is_array());
    return 0;
  }
  check(answer.status == "200 OK");
  check(body.contains("result") != body.contains("error"));
  // The id is the request's own.
  check(body["id"] == json::parse(request.body)["id"]);
  return 0;
}
