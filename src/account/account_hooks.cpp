/*
 * Keeps one process-wide slot per account hook behind a single mutex. Setters replace a slot;
 * callers copy it under the lock and invoke the copy outside it.
 */
#include "account/account_hooks.h"

#include <mutex>

namespace account {
namespace {

struct Hooks {
  std::mutex mutex;
  AccountHook gateway_reset;
  AccountHook gateway_sync;
  AccountHook media_wallet_clear;
};

Hooks& hooks() {
  // A function-local static, built on first use with thread-safe initialisation.
  static Hooks h;
  return h;
}

void set(AccountHook Hooks::*slot, AccountHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().*slot = std::move(hook);
}

void call(AccountHook Hooks::*slot, platform::App& app) {
  AccountHook hook;
  {
    std::lock_guard lock(hooks().mutex);
    // Because a copy is invoked, a running hook can call a setter without deadlocking. An empty
    // slot makes the call do nothing.
    hook = hooks().*slot;
  }
  if (hook) hook(app);
}

}  // namespace

void set_gateway_reset_hook(AccountHook hook) { set(&Hooks::gateway_reset, std::move(hook)); }
void set_gateway_sync_hook(AccountHook hook) { set(&Hooks::gateway_sync, std::move(hook)); }
void set_media_wallet_clear_hook(AccountHook hook) { set(&Hooks::media_wallet_clear, std::move(hook)); }

void reset_gateway_session(platform::App& app) { call(&Hooks::gateway_reset, app); }
void spawn_gateway_session_sync(platform::App& app) { call(&Hooks::gateway_sync, app); }
void clear_media_wallet_cache(platform::App& app) { call(&Hooks::media_wallet_clear, app); }

}  // namespace account
