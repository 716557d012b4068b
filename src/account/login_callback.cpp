#include "account/login_callback.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "account/account_hooks.h"
#include "account/account_state.h"
#include "account/account_status.h"
#include "account/device_registration.h"
#include "platform/api/app.h"
#include "support/form_urlencoded.h"
#include "support/loopback_server.h"
#include "support/serde_text.h"
#include "support/strict_json.h"

namespace account {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonBodyType = "application/json";
constexpr std::string_view kRefused = R"({"ok":false})";
// A callback is one small request: a second thread serves beside a slow one.
constexpr size_t kServingThreads = 2;

CallbackAnswer refusal(std::string_view status) { return {status, kJsonType, std::string(kRefused), false}; }

std::optional<std::string_view> header(const support::LoopbackRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  if (it == request.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// From the trusted origin, or a plain form post whose origin is hidden
// ("null" or absent): what a browser sends from the login page.
bool may_post(const support::LoopbackRequest& request, std::string_view trusted_origin) {
  if (request.headers.empty()) return false;
  auto origin = header(request, "origin");
  if (origin == trusted_origin) return true;
  if (origin && *origin != "null") return false;
  auto type = header(request, "content-type");
  return type && type->starts_with(kFormType);
}

support::Result<BrowserCallback> parse_browser_callback(std::string_view text) {
  support::Json doc = TRY(support::parse_json_strict(text));
  const support::Json* object = TRY(support::read_struct(doc, "BrowserCallback"));
  std::optional<std::string> state, access, refresh;
  std::optional<AccountUser> user;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "state") TRY(support::take_member(key, it.value(), support::read_string, state));
    if (key == "accessToken") TRY(support::take_member(key, it.value(), support::read_string, access));
    if (key == "refreshToken") TRY(support::take_member(key, it.value(), support::read_string, refresh));
    if (key == "user") TRY(support::take_member(key, it.value(), read_account_user, user));
  }
  if (!state) return support::fail(support::missing_field("state"));
  if (!access) return support::fail(support::missing_field("accessToken"));
  if (!refresh) return support::fail(support::missing_field("refreshToken"));
  if (!user) return support::fail(support::missing_field("user"));
  return BrowserCallback{std::move(*state), std::move(*access), std::move(*refresh), std::move(*user)};
}

// Checks the sign-in is still the current one and commits it, all under the
// commit lock: a sign-out either came first (409) or waits for the save.
CallbackAnswer commit_sign_in(const LoginCallbackContext& context, const BrowserCallback& callback) {
  platform::App& app = *context.app;
  AccountState& state = account_state(app);
  {
    std::lock_guard committing(state.commit_lock);
    if (state.login_ticket.load() != context.login_ticket || state.generation.load() != context.generation)
      return refusal("409 Conflict");
    state.generation.fetch_add(1);
    if (!save_stored_session(app, StoredSession{callback.refresh_token, callback.user}))
      return refusal("500 Internal Server Error");
    state.cache_token(callback.access_token, std::chrono::steady_clock::now());
  }
  (void)register_device(app, callback.access_token, true);
  return {"200 OK", kHtmlType, std::string(login_success_page()), true};
}

// The head alone says whether a web page other than the login page sent it:
// a foreign Host (DNS rebinding) or an Origin that is neither the trusted
// one nor hidden.
bool may_reach(const support::LoopbackRequest& head, std::string_view trusted_origin) {
  if (!support::has_loopback_host(head)) return false;
  auto origin = header(head, "origin");
  return !origin || *origin == trusted_origin || *origin == "null";
}

// Only a post of the result to the callback path has a body to read: any
// other head is answered by the loop at once, so a flood of them takes
// no serving thread and no slot for longer than its answer.
bool admits_head(const support::LoopbackRequest& head, std::string_view trusted_origin) {
  return may_reach(head, trusted_origin) && head.method == "POST" && head.target == kCallbackPath &&
         may_post(head, trusted_origin);
}

// The answer to a head refused unread: the preflight's, or 403.
CallbackAnswer answer_refused_head(const LoginCallbackContext& context, const support::LoopbackRequest& head) {
  if (head.method == "OPTIONS" && may_reach(head, context.trusted_origin)) return answer_login_callback(context, head);
  return refusal("403 Forbidden");
}

}  // namespace

support::Result<BrowserCallback> read_browser_callback(const support::LoopbackRequest& request) {
  auto type = header(request, "content-type");
  std::string json_text;
  if (type && type->starts_with(kFormType)) {
    bool found = false;
    for (auto& [name, value] : support::parse_form_urlencoded(request.body)) {
      if (name != "payload") continue;
      json_text = std::move(value);
      found = true;
      break;
    }
    if (!found) return support::fail("登录回调缺少 payload");
  } else if (type && type->starts_with(kJsonBodyType)) {
    json_text = request.body;
  } else {
    return support::fail("登录回调格式无效");
  }
  auto callback = parse_browser_callback(json_text);
  if (!callback) return support::fail(fmt::format("登录回调内容无效: {}", callback.error()));
  return callback;
}

CallbackAnswer answer_login_callback(const LoginCallbackContext& context, const support::LoopbackRequest& request) {
  if (request.method == "OPTIONS") {
    if (header(request, "origin") == context.trusted_origin) return {"204 No Content", kJsonType, "", false};
    return refusal("403 Forbidden");
  }
  if (request.method != "POST") return refusal("403 Forbidden");
  if (request.target != kCallbackPath || !may_post(request, context.trusted_origin)) return refusal("403 Forbidden");
  auto callback = read_browser_callback(request);
  if (!callback) return refusal("400 Bad Request");
  if (callback->state != context.expected_state) return refusal("403 Forbidden");
  if (callback->access_token.size() < kMinTokenBytes || callback->refresh_token.size() < kMinTokenBytes)
    return refusal("403 Forbidden");
  return commit_sign_in(context, *callback);
}

std::string callback_response_head(std::string_view trusted_origin, std::string_view status,
                                   std::string_view content_type, size_t body_size) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: {}\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\nConnection: close\r\n\r\n",
      status, content_type, body_size, trusted_origin);
}

void write_callback_response(int socket, std::string_view trusted_origin, std::string_view status,
                             std::string_view content_type, std::string_view body) {
  if (!support::write_all_to_socket(socket, callback_response_head(trusted_origin, status, content_type, body.size())))
    return;
  (void)support::write_all_to_socket(socket, body);
}

void run_login_callback_server(LoginCallbackContext context) {
  platform::App& app = *context.app;
  std::atomic<bool> done{false};
  support::LoopbackService service;
  service.limits = &support::kLoginCallbackLimits;
  service.admits = [&](const support::LoopbackRequest& head) { return admits_head(head, context.trusted_origin); };
  service.refusal = [&](const support::Result<support::LoopbackRequest>& request) {
    CallbackAnswer answer = request ? answer_refused_head(context, *request) : refusal("400 Bad Request");
    return callback_response_head(context.trusted_origin, answer.status, answer.content_type, answer.body.size()) +
           answer.body;
  };
  service.serve = [&](int socket, support::LoopbackRequest& request) {
    CallbackAnswer answer = answer_login_callback(context, request);
    write_callback_response(socket, context.trusted_origin, answer.status, answer.content_type, answer.body);
    if (answer.signed_in) done.store(true);
  };
  service.serving_threads = kServingThreads;
  // Anyone on this machine can send an admitted head: one that never sends
  // its body can be dropped for the browser's callback.
  service.drops_awaited_bodies = true;
  // Every read ends with the server's life at the latest, and the first
  // callback that signs in ends it.
  service.end = std::chrono::steady_clock::now() + context.lifetime;
  service.stop = &done;
  support::serve_loopback_listener(context.listener, service);
  bool signed_in = done.load();

  account_state(app).end_login(context.login_ticket);
  if (signed_in) {
    spawn_gateway_session_sync(app);
    if (app.has_window("main")) {
      (void)app.show_window("main");
      (void)app.unminimize_window("main");
      (void)app.focus_window("main");
    }
  }
  broadcast_account_changed(app);
  ::close(context.listener);
}

}  // namespace account
