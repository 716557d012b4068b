#pragma once
// What an account change asks of the features built on the account: the
// gateway session and the media wallet cache live in modules above this one,
// so they install their handlers here when their commands are registered.
// Until a handler is installed its call does nothing.
#include <functional>

namespace platform {
class App;
}

namespace account {

using AccountHook = std::function<void(platform::App&)>;

// Drops the gateway session and its provider patch (refresh refused, sign-out).
void set_gateway_reset_hook(AccountHook hook);
// Starts one gateway synchronisation (after a sign-in, after the start-up refresh).
void set_gateway_sync_hook(AccountHook hook);
// Empties the wallet cache of every account (sign-out).
void set_media_wallet_clear_hook(AccountHook hook);

void reset_gateway_session(platform::App& app);
void spawn_gateway_session_sync(platform::App& app);
void clear_media_wallet_cache(platform::App& app);

}  // namespace account
