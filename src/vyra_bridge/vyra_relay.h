#pragma once
// The relay between the agent harness and the remote knowledge service's
// MCP endpoint: each POST to "/mcp/{token}" is forwarded, body unchanged,
// with the account's access token, and the answer handed back whole. The
// path token is the only credential here, so it never reaches the log.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/loopback_exchange.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace vyra_bridge {

// The most of an upstream answer the relay buffers: 8 MiB.
inline constexpr size_t kRelayAnswerLimit = 8'388'608;

struct RelayAnswer {
  std::string status;  // "200 OK"...
  std::string content_type;
  std::string body;
};

// What a request needs from outside: the account token and the service origin.
struct RelayUpstream {
  std::function<support::Result<std::string>()> access_token;
  std::string origin;
};

// The relay error object: {"error":{"code":-32001,"message":...},"id":null,"jsonrpc":"2.0"}.
std::string vyra_rpc_error_body(std::string_view text);

// The answer to a request that could not be read.
RelayAnswer vyra_read_fault_answer();

// The answer to a request a web page sent (a foreign Host, or an Origin).
RelayAnswer vyra_foreign_caller_answer();

// The checks in order (path and method, content type, the forwarded
// version header, token), then the forwarded call and its mapped answer.
RelayAnswer answer_vyra_request(const RelayUpstream& upstream, std::string_view path,
                                const support::LoopbackRequest& request);

// Serves the listener from one event loop; requests to the path go to a
// bounded number of serving threads. Waits out accept errors that pass and
// returns after one that cannot (the listener shut down), with one line on
// standard error.
void run_vyra_listener(RelayUpstream upstream, int listener, std::string path);
void run_vyra_listener(platform::App& app, int listener, std::string path);

}  // namespace vyra_bridge
