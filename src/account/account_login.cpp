#include "account/account_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/account_status.h"
#include "account/login_callback.h"
#include "config/services.h"
#include "platform/api/app.h"
#include "support/form_urlencoded.h"
#include "support/loopback.h"
#include "support/open_in_browser.h"
#include "support/random.h"
#include "support/url.h"
#include "support/threads.h"

namespace account {

std::string new_login_state() { return support::uuid_v4_hex() + support::uuid_v4_hex(); }

support::Result<std::string> login_page_url(const std::string& origin, uint16_t port, const std::string& state) {
  auto base = support::parse_url(origin + "/login");
  if (!base) return support::fail(fmt::format("登录地址无效: {}", base.error()));
  std::string callback = fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);
  return fmt::format("{}?callback={}&state={}", *base, support::form_urlencode(callback),
                     support::form_urlencode(state));
}

support::Status account_login(platform::App& app) {
  AccountState& state = account_state(app);
  const uint64_t ticket = state.begin_login();
  if (ticket == 0) {
    // No browser opened that sign-in's page: its address again, to open by hand.
    if (auto text = state.pending_address_text()) return support::fail(std::move(*text));
    return support::fail("登录页面已经打开");
  }
  const uint64_t generation = state.generation.load();

  int listener = -1;
  auto give_up = [&](std::string text) {
    if (listener >= 0) ::close(listener);
    state.end_login(ticket);
    return support::fail(std::move(text));
  };

  auto bound = support::bind_loopback_listener();
  if (!bound) return give_up(fmt::format("无法启动登录回调: {}", support::os_error_text(bound.error())));
  listener = *bound;
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
    return give_up(fmt::format("无法配置登录回调: {}", support::os_error_text(errno)));
  auto port = support::local_port(listener);
  if (!port) return give_up(fmt::format("无法读取登录回调端口: {}", support::os_error_text(port.error())));
  std::string login_state = new_login_state();
  std::string origin = config::account_service_origin();
  auto url = login_page_url(origin, *port, login_state);
  if (!url) return give_up(url.error());
  // Without a browser the sign-in goes on all the same: the user opens its
  // whole address by hand, and the callback server waits for it as usual.
  // An opener that fails only after the settle time is told the same way, to
  // the next call, as long as this sign-in is pending.
  auto by_hand = [url = *url](const std::string& error) {
    return fmt::format("打开登录页面失败: {}；请在浏览器中打开以下地址完成登录：{}", error, url);
  };
  auto opened = support::open_in_browser(
      *url, support::kBrowserSettle,
      [kept = app.states().get<AccountState>(), ticket, by_hand](std::string error) {
        if (kept) kept->keep_address_text(ticket, by_hand(error));
      });
  std::string address_text;
  if (!opened) {
    address_text = by_hand(opened.error());
    state.keep_address_text(ticket, address_text);
  }

  LoginCallbackContext context{
      .app = &app,
      .listener = listener,
      .expected_state = std::move(login_state),
      .generation = generation,
      .login_ticket = ticket,
      .trusted_origin = std::move(origin),
  };
  // A callback server that failed (memory ran out) ends this sign-in, so a
  // new one can begin.
  auto failed = [kept = app.states().get<AccountState>(), handle = &app, ticket](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    if (kept) kept->end_login(ticket);
    broadcast_account_changed(*handle);
  };
  if (!support::try_start_detached(
          [context = std::move(context)]() mutable { run_login_callback_server(std::move(context)); }, failed))
    return give_up(fmt::format("无法启动登录回调: {}", support::os_error_text(EAGAIN)));
  broadcast_account_changed(app);
  if (!opened) return support::fail(std::move(address_text));
  return {};
}

}  // namespace account
