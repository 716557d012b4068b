#pragma once
// The JSON-RPC side of the local knowledge MCP server: one stateless answer
// per request, no session, nothing remembered between requests.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge_bridge/knowledge_tools.h"
#include "support/loopback_exchange.h"

namespace knowledge_bridge {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The answer object to one request object (one that has an `id`).
nlohmann::json dispatch_knowledge_rpc(const StoreOpener& open_store, const nlohmann::json& request);

struct HttpAnswer {
  std::string_view status;  // "200 OK"...
  std::string body;         // compact JSON, or empty
};

// The HTTP answer to a request that was read whole, by the outcome table:
// path, then method, then JSON, then whether it expects an answer.
HttpAnswer answer_knowledge_request(const StoreOpener& open_store, std::string_view path,
                                    const support::LoopbackRequest& request);

// The answer to a request that could not be read.
HttpAnswer knowledge_read_fault_answer();

// The answer to a request a web page sent (a foreign Host, or an Origin).
HttpAnswer knowledge_foreign_caller_answer();

}  // namespace knowledge_bridge
