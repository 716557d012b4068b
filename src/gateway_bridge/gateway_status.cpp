/*
 * Builds the status pages see, pushes it to the main window as a DOM event, and resets the gateway
 * session. The reset advances the revision first, which wakes any pending renewal so it ends. It
 * then clears the slot, deletes the provider patch and notifies the page. The harness is restarted
 * only when a patch file was actually removed; a removal failure skips the restart.
 */
#include "gateway_bridge/gateway_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "account/stored_session.h"
#include "gateway_bridge/gateway_state.h"
#include "platform/api/app.h"
#include "zel_server/control.h"
#include "zel_server/harness_paths.h"

namespace gateway_bridge {

GatewayStatus gateway_status_snapshot(platform::App& app) {
  bool is_signed_in = account::has_stored_session(app);
  auto& state = gateway_session_state(app);
  std::lock_guard lock(state.session_mutex);
  // The slot is read under session_mutex so the status never sees a half-replaced session; an
  // empty slot passes nullptr.
  return make_gateway_status(is_signed_in, state.session ? &*state.session : nullptr);
}

void emit_gateway_changed(platform::App& app, std::optional<std::string> error) {
  GatewayStatus status = gateway_status_snapshot(app);
  status.error = std::move(error);
  std::string detail = support::dump_json(to_json(status));
  if (!app.has_window("main")) return;
  (void)app.eval_script(
      "main", fmt::format("window.dispatchEvent(new CustomEvent('tavo-work-gateway-changed', {{ detail: {} }}))", detail));
}

support::Result<bool> remove_gateway_patch(platform::App& app) {
  auto path = zel_server::gateway_patch_path(app);
  struct stat st{};
  // A path that stat cannot find counts as nothing removed, not as an error.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (std::remove(path.c_str()) != 0)
    return support::fail(fmt::format("移除 Tavo Gateway 配置失败: {}", support::os_error_text(errno)));
  return true;
}

void reset_gateway_session(platform::App& app) {
  auto& state = gateway_session_state(app);
  state.advance_revision();
  {
    std::lock_guard lock(state.session_mutex);
    state.session.reset();
  }
  auto removed = remove_gateway_patch(app);
  emit_gateway_changed(app);
  if (removed && *removed) zel_server::request_harness_start(app);
}

}  // namespace gateway_bridge
