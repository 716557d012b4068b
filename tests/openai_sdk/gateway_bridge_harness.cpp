// The loopback gateway bridge in a process of its own, as start-up runs it,
// for an outside client to drive: a signed-in account (stored session and
// cached token) and a fake gateway on loopback that answers the session
// exchange, the wallet and the chat completions. The chat answer depends on
// the model asked for (see kModels). Prints one JSON line
// {"baseURL","upstream"} and serves until its standard input closes.
// The bridge key is the usual setting (TAVO_LOCAL_BRIDGE_KEY).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "gateway_bridge/bridge_server.h"
#include "gateway_bridge/gateway_state.h"
#include "support/fake_app.h"
#include "support/fake_chat_upstream.h"
#include "support/json.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "zel_server/flags.h"

namespace {

using support::Json;
using Reply = testing_support::FakeChatUpstream::Reply;
using Request = testing_support::FakeChatUpstream::Request;

constexpr const char* kBasePath = "/gateway/00112233445566778899aabbccddeeff/v1";

// The session's chat models: what the upstream answers for each, and
// whether it streams.
struct ModelScript {
  const char* id;
  bool streaming;
  int status;        // 200: a completion (or an event stream when asked and able)
  const char* body;  // the error body otherwise
};
constexpr ModelScript kModels[] = {
    {"full-1", true, 200, ""},
    {"plain-1", false, 200, ""},
    {"broke-1", true, 429, R"({"error":{"code":"balance_exhausted","message":"upstream text"}})"},
    {"ledger-1", true, 503, R"({"error":{"code":"wallet_unavailable","message":"upstream text"}})"},
    {"busy-1", true, 429, R"({"error":{"code":"rate_limited","message":"slow down","type":"limits"}})"},
    {"revoked-1", true, 401, R"({"error":{"code":"token_revoked"}})"},
};

Json model_json(const ModelScript& m) {
  return Json{{"task_type", "chat"},
              {"model_id", m.id},
              {"display_name", fmt::format("Model {}", m.id)},
              {"provider_type", "openai"},
              {"channel_name", ""},
              {"context_window_tokens", 128000},
              {"max_output_tokens", 8192},
              {"capabilities", Json{{"streaming", m.streaming}, {"vision", false}}}};
}

std::string completion_event(const std::string& delta, const Json& finish) {
  Json chunk{{"id", "chat-s"},
             {"object", "chat.completion.chunk"},
             {"created", 1},
             {"model", "full-1"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", delta}}}, {"finish_reason", finish}}})}};
  return "data: " + support::dump_json(chunk) + "\n\n";
}

Reply whole(int status, std::string request_id, std::string body) {
  Reply reply;
  reply.status = status;
  reply.request_id = std::move(request_id);
  reply.body = std::move(body);
  return reply;
}

class FakeGateway {
 public:
  FakeGateway() : upstream_([this](const Request& r) { return answer(r); }) {}
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", upstream_.port()); }

 private:
  Reply answer(const Request& r) {
    if (r.target == "/gateway/v1/session/exchange") return exchange();
    if (r.target.starts_with("/gateway/v1/wallet"))
      return whole(200, "wallet-1", R"({"currency":"USD","available_usd_micros":5000000})");
    if (r.target != "/v1/chat/completions") return whole(404, "", R"({"error":"no route"})");
    Json body = Json::parse(r.body, nullptr, false);
    std::string model = body.is_object() ? body.value("model", "") : "";
    for (const auto& m : kModels)
      if (model == m.id && m.status != 200) return whole(m.status, "err-" + model, m.body);
    if (body.is_object() && body.value("stream", false)) {
      // The last event waits for POST /release: a client that reads the
      // first ones meanwhile got them as they came.
      Reply stream;
      stream.content_type = "text/event-stream; charset=utf-8";
      stream.request_id = "req-stream";
      stream.events = {completion_event("Hel", nullptr), completion_event("lo", nullptr),
                       completion_event("", "stop"), "data: [DONE]\n\n"};
      stream.hold_before = 3;
      return stream;
    }
    Json completion{{"id", "chat-p"},
                    {"object", "chat.completion"},
                    {"created", 1},
                    {"model", model},
                    {"choices", Json::array({Json{{"index", 0},
                                                  {"message", Json{{"role", "assistant"}, {"content", "hi"}}},
                                                  {"finish_reason", "stop"}}})},
                    {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}};
    return whole(200, "req-plain", support::dump_json(completion));
  }

  Reply exchange() {
    Json models = Json::array();
    for (const auto& m : kModels) models.push_back(model_json(m));
    Json session{{"provider", "tavo-gateway"},
                 {"api_base", origin() + "/v1"},
                 {"access_token", fmt::format("session-token-{:016}", ++exchanges_)},
                 {"token_type", "Bearer"},
                 {"expires_in", 3600},
                 {"project_id", "proj-1"},
                 {"models", models},
                 {"wallet", Json{{"currency", "USD"}, {"available_usd_micros", 5'000'000}}}};
    return whole(200, "", support::dump_json(session));
  }

  std::atomic<int> exchanges_{0};
  testing_support::FakeChatUpstream upstream_;
};

}  // namespace

int main() {
  testing_support::TempDir dir;
  FakeGateway gateway;
  ::setenv("TAVO_GATEWAY_ORIGIN", gateway.origin().c_str(), 1);
  ::setenv("ZEL_HOME", (dir.path() / "zel").c_str(), 1);
  // The harness supervisor stands by: a changed provider file only asks it to restart.
  zel_server::zel_supervisor_running.store(true);

  testing_support::FakeApp app;
  app.data_dir_ = dir.path() / "data";
  app.states().manage(std::make_shared<account::AccountState>());
  gateway_bridge::register_gateway_session_state(app);
  if (auto saved = account::save_stored_session(app, {"refresh-1", {"u-1", "u@example.com", "Ada", std::nullopt}});
      !saved) {
    std::fprintf(stderr, "cannot store the session: %s\n", saved.error().c_str());
    return 1;
  }
  account::cache_access_token(app, "account-token-1");

  int listener = support::bind_loopback_listener().value();
  uint16_t port = support::local_port(listener).value();
  std::string base = fmt::format("http://127.0.0.1:{}{}", port, kBasePath);
  gateway_bridge::gateway_session_state(app).set_bridge_base(base);
  std::thread([&app, listener] { gateway_bridge::run_gateway_listener(app, listener, kBasePath); }).detach();

  std::printf("%s\n", support::dump_json(Json{{"baseURL", base}, {"upstream", gateway.origin()}}).c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // The listener and its connections run until the process ends.
  std::error_code ignored;
  std::filesystem::remove_all(dir.path(), ignored);
  std::_Exit(0);
}
