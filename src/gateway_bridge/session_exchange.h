#pragma once
// The gateway session: exchanged for the account access token, checked
// before it is trusted, committed only while the same account is signed in,
// and renewed 60 s before it expires.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

inline constexpr std::chrono::seconds kSessionMargin{60};
inline constexpr std::chrono::seconds kExchangeTimeout{15};
inline constexpr const char* kExchangePath = "/gateway/v1/session/exchange";

// What callers get of a valid session: copies, never the slot itself.
struct GatewaySessionCopy {
  std::string api_base;
  std::string access_token;
  std::string project_id;
  std::vector<GatewayModel> models;
};

// The gateway service's API base that every exchanged api_base must equal.
std::string trusted_api_base();

// A session is reused while it expires strictly later than 60 s from now.
bool session_is_fresh(const GatewaySession& session, std::chrono::steady_clock::time_point now);

// A session valid for more than 60 s (reused unless `force`), or one user-facing
// text. A forced call always exchanges once more: the renewal, and the bridge
// after the upstream refused the session token.
[[nodiscard]] support::Result<GatewaySessionCopy> ensure_gateway_session(platform::App& app, bool force);

// One unforced exchange on a thread of its own, when signed in; a failure
// reaches the main window's page through the gateway-changed notification.
void spawn_gateway_session_sync(platform::App& app);
void sync_gateway_session(platform::App& app);

// expires_in less 60 s, or nothing when that is below 60 s.
std::chrono::seconds renewal_delay(uint64_t expires_in);
// Starts the renewal thread of the commit that set `revision`: it acts only
// while no later commit or reset changed the counter, and ends as soon as one
// does, so at most one renewal is pending.
void schedule_gateway_renewal(platform::App& app, uint64_t expires_in, uint64_t revision);
// At quit: ends the pending renewal and lets no new one start.
void end_gateway_renewals(platform::App& app);

// Lets the account module reset and synchronise the gateway session on
// sign-in, refresh and sign-out.
void connect_gateway_to_account();

}  // namespace gateway_bridge
