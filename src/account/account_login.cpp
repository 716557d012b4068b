#include "account/account_login.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/account_status.h"
#include "account/login_callback.h"
#include "account/open_in_browser.h"
#include "config/services.h"
#include "support/form_urlencoded.h"
#include "support/loopback.h"
#include "support/random.h"

namespace account {
namespace {

// The address as the URL parser reads it (scheme and host checked, normalised).
support::Result<std::string> parse_url(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return support::fail("out of memory");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  std::string out;
  if (rc == CURLUE_OK) {
    char* full = nullptr;
    rc = curl_url_get(url, CURLUPART_URL, &full, 0);
    if (rc == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return support::fail(curl_url_strerror(rc));
  return out;
}

}  // namespace

std::string new_login_state() { return support::uuid_v4_hex() + support::uuid_v4_hex(); }

support::Result<std::string> login_page_url(const std::string& origin, uint16_t port, const std::string& state) {
  auto base = parse_url(origin + "/login");
  if (!base) return support::fail(fmt::format("登录地址无效: {}", base.error()));
  std::string callback = fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);
  return fmt::format("{}?callback={}&state={}", *base, support::form_urlencode(callback),
                     support::form_urlencode(state));
}

support::Status account_login(platform::App& app) {
  AccountState& state = account_state(app);
  if (state.login_pending.exchange(true)) return support::fail("登录页面已经打开");
  const uint64_t generation = state.generation.load();

  int listener = -1;
  auto give_up = [&](std::string text) {
    if (listener >= 0) ::close(listener);
    state.login_pending.store(false);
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
  if (auto opened = open_in_browser(*url); !opened)
    return give_up(fmt::format("打开登录页面失败: {}", opened.error()));

  LoginCallbackContext context{
      .app = &app,
      .listener = listener,
      .expected_state = std::move(login_state),
      .generation = generation,
      .trusted_origin = std::move(origin),
  };
  try {
    std::thread(run_login_callback_server, std::move(context)).detach();
  } catch (const std::system_error& e) {
    return give_up(fmt::format("无法启动登录回调: {}", e.what()));
  }
  broadcast_account_changed(app);
  return {};
}

}  // namespace account
