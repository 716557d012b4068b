/*
 * Refreshes the session's wallet: it ensures a session to learn its project id, then fetches that
 * project's wallet with the account token. The result is stored only while the account generation
 * is unchanged and the slot still holds a session for the same project. After notifying the page
 * it returns a fresh status snapshot, so the caller sees what the page sees.
 */
#include "gateway_bridge/wallet_refresh.h"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/token_refresh.h"
#include "config/services.h"
#include "gateway_bridge/gateway_http.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_status.h"
#include "gateway_bridge/session_exchange.h"
#include "support/form_urlencoded.h"
#include "support/url.h"

namespace gateway_bridge {

support::Result<GatewayStatus> refresh_gateway_wallet(platform::App& app) {
  GatewaySessionCopy session = TRY(ensure_gateway_session(app, false));
  auto& account = account::account_state(app);
  // The generation is taken before the token and the request, so a sign-in or sign-out during the
  // request makes the result fail instead of landing on the new account.
  const uint64_t generation = account.generation.load();
  std::string account_token = TRY(account::account_access_token(app));

  auto address = support::parse_url(fmt::format("{}{}?project_id={}", config::gateway_service_origin(), kWalletPath,
                                                support::form_urlencode(session.project_id)));
  if (!address) return support::fail(fmt::format("Tavo Gateway 余额地址无效: {}", address.error()));

  auto request = gateway_http_client("GET", std::move(*address), kWalletTimeout);
  with_bearer_auth(request, account_token);
  auto answer = send_gateway_request(std::move(request));
  if (!answer) return support::fail(fmt::format("刷新 Tavo Gateway 余额失败: {}", answer.error()));
  std::optional<std::string> request_id = gateway_request_id(answer->head);
  long status = answer->head.status;
  // A 401 gets its own sign-in-again message, checked ahead of the general non-2xx failure.
  if (status == 401) return support::fail("Tavo Gateway 登录已失效，请重新登录");
  if (status < 200 || status > 299)
    return support::fail(fmt::format("刷新 Tavo Gateway 余额失败: {}", answer->head.status_error()));
  auto body = read_gateway_body(*answer);
  // A body read error and a wallet parse error end up in the same parse failure text.
  auto wallet = body ? parse_gateway_wallet(*body) : support::fail(std::move(body.error()));
  if (!wallet) return support::fail(fmt::format("解析 Tavo Gateway 余额失败: {}", wallet.error()));

  if (account.generation.load() != generation) return support::fail(std::string(account::kAccountChangedText));
  {
    // A session that moved to another project meanwhile keeps its own wallet.
    auto& state = gateway_session_state(app);
    std::lock_guard lock(state.session_mutex);
    if (state.session && state.session->project_id == session.project_id) {
      state.session->wallet = std::move(*wallet);
      state.session->last_request_id = std::move(request_id);
    }
  }
  emit_gateway_changed(app);
  return gateway_status_snapshot(app);
}

}  // namespace gateway_bridge
