#include "gateway_bridge/chat_relay.h"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "gateway_bridge/bridge_answers.h"
#include "gateway_bridge/bridge_server.h"
#include "gateway_bridge/chat_request.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_http.h"
#include "support/json.h"
#include "support/threads.h"

namespace gateway_bridge {
namespace {

// Without a budget, an upstream that stays silent this long is given up;
// a healthy stream may run longer.
constexpr long kSilenceSeconds = 30;

// Streamed bytes gathered in one pass are written at the latest at this size.
constexpr size_t kRelayGather = 16384;

// A client that takes longer than this to accept one write has stopped reading.
constexpr std::chrono::seconds kClientWriteTimeout{15};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string content_type_of(const support::HttpResponse& head) {
  auto type = head.header("content-type");
  if (!type || !support::is_valid_header_value(*type)) return "application/json";
  return *type;
}

bool is_event_stream(std::string_view content_type) {
  constexpr std::string_view kPrefix = "text/event-stream";
  if (content_type.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != kPrefix[i]) return false;
  return true;
}

// One upstream answer. A successful event stream is written to the client as
// it arrives; any other body is kept, up to the limit.
struct UpstreamAnswer : GatewayAnswer {
  bool streamed = false;                  // the stream's head went to the client
  bool stream_complete = false;           // ... and its last chunk too
};

struct StreamTarget {
  int socket;
  platform::App& app;
};

// The client sends nothing after its request, so the end of its side (or a
// reset) means it left.
bool client_left(int socket) {
  pollfd fd{socket, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The latest time the next write to the client may end: its own time-out,
// or the budget when that comes first (the budget stays a hard deadline).
support::LoopbackClock::time_point client_write_deadline(const std::optional<Deadline>& budget) {
  auto at = std::chrono::steady_clock::now() + kClientWriteTimeout;
  return budget && *budget < at ? *budget : at;
}

[[nodiscard]] support::Result<UpstreamAnswer> post_gateway_completion(const BridgeSession& session,
                                                                      const std::string& body,
                                                                      const std::optional<Deadline>& deadline,
                                                                      const StreamTarget& client) {
  std::optional<std::chrono::milliseconds> budget;
  if (deadline) {
    budget = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (budget->count() <= 0) return support::fail("知识分析请求已超时，停止重试");
  }
  support::HttpRequest request = gateway_http_client("POST", session.api_base + "/chat/completions", budget);
  if (!budget) {
    // The default time-out covers reaching the upstream and its silence, not
    // the length of a healthy stream.
    request.total_timeout_ms = 0;
    request.low_speed_bytes = 1;
    request.low_speed_seconds = kSilenceSeconds;
  }
  with_bearer_auth(request, session.access_token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  // A client that left ends the upstream transfer, even while it is silent.
  request.keep_going = [socket = client.socket] { return !client_left(socket); };

  UpstreamAnswer answer;
  bool head_seen = false;
  bool client_failed = false;
  std::string pending;  // streamed bytes not yet written to the client
  auto flush = [&] {
    if (pending.empty() || client_failed) return !client_failed;
    client_failed = !write_sse_chunk(client.socket, pending, client_write_deadline(deadline));
    pending.clear();
    return !client_failed;
  };
  request.on_drained = flush;
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse& head) {
    if (!head_seen) {
      head_seen = true;
      answer.head = head;
      if (is_success(head.status) && is_event_stream(content_type_of(head))) {
        auto id = gateway_request_id(head);
        remember_gateway_request_id(client.app, id);
        answer.streamed = true;
        if (!write_sse_head(client.socket, id, client_write_deadline(deadline), chunk)) {
          client_failed = true;
          return false;
        }
        return true;
      }
    }
    if (answer.streamed) {
      // Events that arrived together leave together, once the pass ends.
      pending.append(chunk);
      return pending.size() < kRelayGather || flush();
    }
    size_t room = kGatewayBodyLimit + 1 - answer.body.size();
    answer.body.append(chunk.substr(0, room));
    if (answer.body.size() > kGatewayBodyLimit) {
      answer.too_large = true;
      return false;
    }
    return true;
  };

  auto sent = support::http_request(request);
  if (answer.streamed) {
    answer.stream_complete =
        sent && !client_failed && write_sse_end(client.socket, client_write_deadline(deadline)).has_value();
    return answer;
  }
  if (client_failed) {
    // The client left before the stream's head could be written: nothing to answer.
    answer.streamed = true;
    return answer;
  }
  if (!sent) {
    if (!head_seen) {
      // Out of descriptors is this machine's state, not the gateway's.
      if (sent.error() == support::kDescriptorShortageText) return support::fail(std::move(sent.error()));
      return support::fail("Tavo Gateway 暂时无法连接，请稍后重试");
    }
    if (!answer.too_large) answer.read_error = std::move(sent.error());
    return answer;
  }
  answer.head = std::move(*sent);
  return answer;
}

std::optional<std::string> error_code_of(std::string_view body) {
  auto parsed = support::parse_json<nlohmann::json>(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

[[nodiscard]] support::Status relay_gateway_error(int socket, const UpstreamAnswer& answer,
                                                  const std::optional<std::string>& request_id) {
  std::string body = TRY(read_gateway_body(answer));
  auto code = error_code_of(body);
  long status = answer.head.status;
  // A failed write may have sent part of the answer: the connection just ends.
  if (status == 503 && code == kWalletUnavailable)
    (void)write_gateway_error(socket, 503, kWalletUnavailable, kWalletUnavailableText, request_id);
  else if (status == 429 && code == kBalanceExhausted)
    (void)write_gateway_error(socket, 429, kBalanceExhausted, kBalanceExhaustedText, request_id);
  else
    (void)write_gateway_response(socket, status, "application/json", body, request_id);
  return {};
}

// A burst of answers costs one refresh running and at most one after it.
void request_wallet_refresh(platform::App& app, const BridgeServices& services) {
  if (!services.refresh_wallet) return;
  services.wallet_refreshes.request([&app, refresh = services.refresh_wallet] { refresh(app); });
}

}  // namespace

void remember_gateway_request_id(platform::App& app, const std::optional<std::string>& request_id) {
  auto& state = gateway_session_state(app);
  std::lock_guard lock(state.session_mutex);
  if (state.session) state.session->last_request_id = request_id;
}

support::Status serve_chat_completion(int socket, platform::App& app, const support::LoopbackRequest& request,
                                      const BridgeServices& services) {
  std::optional<Deadline> deadline;
  if (auto budget = request.headers.find(std::string(kBudgetHeader)); budget != request.headers.end())
    deadline = std::chrono::steady_clock::now() + TRY(parse_time_budget(budget->second));

  const StreamTarget client{socket, app};
  UpstreamAnswer answer;
  std::string forwarded;
  for (bool force : {false, true}) {
    auto session = TRY(require_gateway_session(app, socket, force, services));
    if (!session) return {};  // the sign-in answer went out
    forwarded = TRY(prepare_gateway_request(request.body, session->models));
    answer = TRY(post_gateway_completion(*session, forwarded, deadline, client));
    if (answer.head.status != 401 || answer.streamed) break;
  }

  if (answer.streamed) {
    if (answer.stream_complete) request_wallet_refresh(app, services);
    return {};
  }
  auto request_id = gateway_request_id(answer.head);
  remember_gateway_request_id(app, request_id);
  long status = answer.head.status;
  if (status == 401) {
    (void)write_gateway_error(socket, 401, kLoginExpired, kLoginExpiredText, request_id);
    return {};
  }
  if (!is_success(status)) return relay_gateway_error(socket, answer, request_id);

  std::string content_type = content_type_of(answer.head);
  std::string body = TRY(read_gateway_body(answer));
  // From here on a failed write only ends the connection: part of the answer
  // may be out, and a second status line would corrupt it.
  bool written = false;
  if (is_event_stream(content_type)) {
    // An event stream with an empty body: its head and its end.
    written = write_sse_head(socket, request_id, std::nullopt, body) && write_sse_end(socket);
  } else {
    if (request_wants_stream(request.body) && !request_wants_stream(forwarded)) {
      body = TRY(completion_to_sse(body));
      content_type = "text/event-stream";
    }
    written = write_gateway_response(socket, status, content_type, body, request_id).has_value();
  }
  if (written) request_wallet_refresh(app, services);
  return {};
}

}  // namespace gateway_bridge
