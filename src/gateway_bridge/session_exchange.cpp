#include "gateway_bridge/session_exchange.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "account/account_hooks.h"
#include "account/account_state.h"
#include "account/stored_session.h"
#include "account/token_refresh.h"
#include "config/services.h"
#include "gateway_bridge/exchange_response.h"
#include "gateway_bridge/gateway_http.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_status.h"
#include "gateway_bridge/provider_patch.h"
#include "platform/api/app.h"
#include "zel_server/control.h"

namespace gateway_bridge {
namespace {

// Longer lifetimes are cut to this, so that no instant overflows the clock.
constexpr std::chrono::seconds kLongestLifetime = std::chrono::hours(24 * 365 * 100);

std::chrono::seconds lifetime(uint64_t expires_in) {
  return std::chrono::seconds(std::min<uint64_t>(expires_in, kLongestLifetime.count()));
}

GatewaySessionCopy copy_of(const GatewaySession& session) {
  return {session.api_base, session.access_token, session.project_id, session.models};
}

std::optional<GatewaySessionCopy> reusable(GatewaySessionState& state, GatewayClock& clock) {
  auto now = clock.now();
  std::lock_guard lock(state.session_mutex);
  if (state.session && session_is_fresh(*state.session, now)) return copy_of(*state.session);
  return std::nullopt;
}

// POSTs the account token to the exchange and reads the answer.
support::Result<ExchangeResponse> exchange(const std::string& account_token) {
  auto request = gateway_http_client("POST", config::gateway_service_origin() + kExchangePath, kExchangeTimeout);
  with_bearer_auth(request, account_token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"agent_id":"tavowork-desktop"})";
  GatewayAnswer answer = TRY(call_gateway_service(std::move(request), "连接 Tavo Gateway 失败: {}"));
  return parse_gateway_body(answer, parse_exchange_response, "解析 Tavo Gateway 会话失败: {}");
}

}  // namespace

std::string trusted_api_base() { return config::gateway_service_origin() + "/v1"; }

bool session_is_fresh(const GatewaySession& session, std::chrono::steady_clock::time_point now) {
  return session.expires_at > now + kSessionMargin;
}

support::Result<GatewaySessionCopy> ensure_gateway_session(platform::App& app, bool force) {
  auto& state = gateway_session_state(app);
  auto clock = state.clock();
  if (!force)
    if (auto reused = reusable(state, *clock)) return *reused;

  std::lock_guard exchanging(state.exchange_lock);
  if (!force)
    if (auto reused = reusable(state, *clock)) return *reused;

  auto& account = account::account_state(app);
  const uint64_t generation = account.generation.load();
  std::string account_token = TRY(account::account_access_token(app));
  ExchangeResponse response = TRY(exchange(account_token));
  std::vector<GatewayModel> chat_models = retain_chat_models(std::move(response.models));
  TRY(validate_exchange_response(response, chat_models, trusted_api_base()));

  GatewaySession session;
  session.api_base = without_trailing_slashes(response.api_base);
  session.access_token = std::move(response.access_token);
  session.project_id = std::move(response.project_id);
  session.models = std::move(chat_models);
  session.wallet = std::move(response.wallet);
  session.expires_at = clock->now() + lifetime(response.expires_in);
  GatewaySessionCopy copy = copy_of(session);

  uint64_t revision = 0;
  {
    // Under the account's commit lock a sign-out either came first (and this
    // session is dropped) or comes after the session is in the slot (and its
    // reset removes it).
    std::lock_guard committing(account.commit_lock);
    if (account.generation.load() != generation || !account::has_stored_session(app))
      return support::fail(std::string(account::kAccountChangedText));
    revision = state.advance_revision();
    std::lock_guard lock(state.session_mutex);
    state.session = std::move(session);
  }

  bool patch_changed = TRY(write_gateway_patch(app));
  emit_gateway_changed(app);
  if (patch_changed) zel_server::request_harness_start(app);
  schedule_gateway_renewal(app, response.expires_in, revision);
  return copy;
}

void sync_gateway_session(platform::App& app) {
  auto synced = ensure_gateway_session(app, false);
  if (!synced) emit_gateway_changed(app, synced.error());
}

void spawn_gateway_session_sync(platform::App& app) {
  if (!account::has_stored_session(app)) return;
  // Without a thread of its own the exchange runs here.
  if (!spawn_gateway_thread([&app] { sync_gateway_session(app); })) sync_gateway_session(app);
}

std::chrono::seconds renewal_delay(uint64_t expires_in) {
  auto seconds = lifetime(expires_in);
  return seconds < kSessionMargin ? std::chrono::seconds(0) : seconds - kSessionMargin;
}

void schedule_gateway_renewal(platform::App& app, uint64_t expires_in, uint64_t revision) {
  auto& state = gateway_session_state(app);
  auto clock = state.clock();
  auto superseded = [&state, revision] { return state.revision.load() != revision || state.renewals_ended.load(); };
  if (superseded()) return;
  auto deadline = clock->now() + renewal_delay(expires_in);
  // Without a thread the session is not renewed ahead of time: the first use
  // after it goes stale exchanges anew.
  (void)spawn_gateway_thread([&app, clock, deadline, superseded] {
    // A later commit, a reset or the quit wakes this sleep and ends it, so
    // at most one renewal is ever pending.
    if (!clock->sleep_until(deadline, superseded) || superseded()) return;
    auto renewed = ensure_gateway_session(app, true);
    if (!renewed) emit_gateway_changed(app, renewed.error());
  });
}

void end_gateway_renewals(platform::App& app) {
  auto state = app.states().get<GatewaySessionState>();
  if (!state) return;
  state->renewals_ended.store(true);
  state->clock()->interrupt();
}

void connect_gateway_to_account() {
  account::set_gateway_reset_hook(reset_gateway_session);
  account::set_gateway_sync_hook(spawn_gateway_session_sync);
}

}  // namespace gateway_bridge
