/*
 * Relays MCP calls from a loopback listener to the remote knowledge service. run_vyra_listener
 * sets up a loopback service whose admission check passes only POSTs to the path from callers that
 * are not web pages on to serving threads. Everything else goes to the refusal handler, which
 * still answers with a JSON-RPC error body. answer_vyra_request runs the per-request checks,
 * attaches the account's bearer token, forwards the body through a size cap, and maps the upstream
 * status with relay_status_line.
 */
#include "vyra_bridge/vyra_relay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/token_refresh.h"
#include "config/services.h"
#include "support/http_bounded.h"
#include "support/http_client.h"
#include "support/loopback_server.h"
#include "vyra_bridge/relay_status.h"

namespace vyra_bridge {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kUserAgent = "Tavo-Rizo-Vyra/0.6.3";
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 45'000;
constexpr size_t kServingThreads = 64;

// Every refusal is labelled with the JSON content type and carries the shared error object.
RelayAnswer refusal(std::string_view status, std::string_view text) {
  return {std::string(status), std::string(kJsonType), vyra_rpc_error_body(text)};
}

// The returned pointer points into request and is valid only while request lives.
const std::string* header(const support::LoopbackRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

}  // namespace

std::string vyra_rpc_error_body(std::string_view text) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32001}, {"message", text}}}};
  // The replace handler turns invalid UTF-8 in text, such as an upstream error message, into
  // replacement characters instead of throwing during dump.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RelayAnswer vyra_read_fault_answer() { return refusal("400 Bad Request", "本机 Vyra 请求格式无效"); }

RelayAnswer vyra_foreign_caller_answer() { return refusal("403 Forbidden", "Vyra bridge refuses web page requests"); }

RelayAnswer answer_vyra_request(const RelayUpstream& upstream, std::string_view path,
                                const support::LoopbackRequest& request) {
  // The target must match exactly, so an added query string or a trailing slash gets a 404.
  if (request.method != "POST" || request.target != path)
    return refusal("404 Not Found", "Vyra bridge endpoint not found");
  const std::string* content_type = header(request, "content-type");
  // This is a substring test: "application/json; charset=utf-8" passes, as does any type
  // containing that text.
  if (!content_type || content_type->find("application/json") == std::string::npos)
    return refusal("415 Unsupported Media Type", "Vyra bridge only accepts JSON");
  // The version goes upstream beside the user's token: a value that could
  // end its line (or carries any other control character) is refused here.
  const std::string* version = header(request, "mcp-protocol-version");
  if (version && !support::is_valid_header_value(*version))
    return refusal("400 Bad Request", "Mcp-Protocol-Version 请求头无效");
  // The token is fetched only after the local checks pass, so malformed requests cause no token
  // work.
  auto token = upstream.access_token();
  if (!token) return refusal("401 Unauthorized", fmt::format("请先登录 Tavo Rizo：{}", token.error()));

  support::HttpRequest call;
  call.method = "POST";
  // The incoming path token is never forwarded; upstream always receives /mcp/user.
  call.url = upstream.origin + "/mcp/user";
  call.connect_timeout_ms = kConnectTimeoutMs;
  call.total_timeout_ms = kTotalTimeoutMs;
  call.user_agent = kUserAgent;
  call.headers = {{"Authorization", "Bearer " + *token}, {"content-type", "application/json"},
                  {"accept", "application/json"}};
  if (version) call.headers.emplace_back("mcp-protocol-version", *version);
  call.body = request.body;
  // The answer is buffered whole before it is written, so it is read through a cap.
  auto response = support::http_request_bounded(std::move(call), kRelayAnswerLimit);
  if (!response) {
    // Out of descriptors is this machine's state, not the service's.
    if (response.error() == support::kDescriptorShortageText) return refusal("502 Bad Gateway", response.error());
    return refusal("502 Bad Gateway", fmt::format("Vyra 服务暂时不可用：{}", response.error()));
  }
  if (response->read_error)
    return refusal("502 Bad Gateway", fmt::format("读取 Vyra 响应失败：{}", *response->read_error));
  if (response->too_large) return refusal("502 Bad Gateway", "读取 Vyra 响应失败：响应超过 8 MiB");
  const support::HttpResponse& head = response->head;
  std::string type(kJsonType);
  auto upstream_type = head.header("content-type");
  // The upstream content type is passed on only if it is a valid header value; otherwise the JSON
  // default is used.
  if (upstream_type && support::is_valid_header_value(*upstream_type)) type = *upstream_type;
  // For example, upstream 201 becomes "200 OK" and 500 becomes "502 Bad Gateway", while the body
  // passes unchanged.
  return {std::string(relay_status_line(head.status)), std::move(type), std::move(response->body)};
}

void run_vyra_listener(RelayUpstream upstream, int listener, std::string path) {
  support::LoopbackService service;
  service.limits = &support::kKnowledgeRelayLimits;
  // The path is the token: no body is read before it and the caller are known.
  service.admits = [&path](const support::LoopbackRequest& head) {
    return head.method == "POST" && head.target == path && !support::is_from_web_page(head);
  };
  service.refusal = [&](const support::Result<support::LoopbackRequest>& request) {
    // A refused head fails the method and path check first: nothing is forwarded.
    RelayAnswer answer = !request                              ? vyra_read_fault_answer()
                         : support::is_from_web_page(*request) ? vyra_foreign_caller_answer()
                                                               : answer_vyra_request(upstream, path, *request);
    // For an unreadable request, the status comes from the limits and the read error, while the
    // body keeps the read-fault text.
    if (!request) answer.status = support::loopback_fault_status(support::kKnowledgeRelayLimits, request.error(), answer.status);
    return support::http_response_head(answer.status, answer.content_type, answer.body.size()) + answer.body;
  };
  service.serve = [&](int socket, support::LoopbackRequest& request) {
    // Admitted requests still go through every check, including method and path.
    RelayAnswer answer = answer_vyra_request(upstream, path, request);
    support::write_http_response(socket, answer.status, answer.content_type, answer.body);
  };
  service.serving_threads = kServingThreads;
  service.stop_prefix = "[vyra] loopback bridge stopped";
  support::serve_loopback_listener(listener, service);
}

void run_vyra_listener(platform::App& app, int listener, std::string path) {
  // The token callback captures app by reference, so app must outlive the listener.
  RelayUpstream upstream{[&app] { return account::account_access_token(app); }, config::vyra_service_origin()};
  run_vyra_listener(std::move(upstream), listener, std::move(path));
}

}  // namespace vyra_bridge
