#include "zel_server/sign_in.h"

#include <fmt/format.h>

#include "platform/api/app.h"
#include "platform/api/quitting.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/form_urlencoded.h"
#include "zel_server/options.h"
#include "zel_server/session_cookie.h"

namespace zel_server {
namespace {

constexpr std::string_view kMainWindow = "main";

bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool holds_one_token(std::string_view query) {
  auto pairs = support::parse_form_urlencoded(query);
  return pairs.size() == 1 && pairs[0].first == "token" && !pairs[0].second.empty();
}

support::Status navigate_main(platform::App& app, std::string url) {
  auto navigated = app.navigate(kMainWindow, std::move(url));
  if (!navigated) return support::fail(fmt::format("打开 zel 页面失败: {}", navigated.error()));
  return {};
}

// The address holds one token, and the page rules are in place.
support::Status sign_in(platform::App& app, const ReadyAddress& address) {
  if (!address.query) return navigate_main(app, address.href());

  // The token travels only inside this request's address; no proxy may see
  // it and no redirect may carry it elsewhere.
  support::HttpRequest request;
  request.method = "GET";
  request.url = address.href();
  request.no_proxy = true;
  request.follow_redirects = false;
  request.total_timeout_ms = static_cast<long>(harness_options().sign_in_timeout.count());
  auto response = support::http_request(request);
  if (!response) {
    if (response.error() == "failed to initialise the HTTP client")
      return support::fail(fmt::format("初始化 zel 本地认证失败: {}", response.error()));
    return support::fail(fmt::format("连接 zel 本地认证服务失败: {}", response.error()));
  }
  if (response->status != 303) return support::fail(fmt::format("zel 本地认证失败（HTTP {}）", response->status));
  auto header = response->header("set-cookie");
  if (!header) return support::fail("zel 本地认证没有返回会话凭据");
  if (!is_visible_ascii(*header)) return support::fail("zel 本地认证返回了无效会话凭据");
  auto cookie = parse_set_cookie(*header);
  if (!cookie) return support::fail("无法解析 zel 本地认证会话");
  cookie->domain = "127.0.0.1";
  cookie->path = "/";
  cookie->same_site = "Lax";
  auto stored = app.set_cookie(kMainWindow, std::move(*cookie));
  if (!stored) return support::fail(fmt::format("写入 zel 本地认证会话失败: {}", stored.error()));
  return navigate_main(app, address.without_query_and_fragment());
}

}  // namespace

bool lookup_webview_window(platform::App& app, std::string_view label) { return app.has_window(label); }

void open_harness_page(platform::App& app, const ReadyAddress& address) {
  if (!lookup_webview_window(app, kMainWindow)) return;
  // A sign-in the quit cut short failed nothing the user could mend.
  auto failed = [&](const std::string& error, std::string_view heading = {}) {
    if (!platform::quitting()) report_startup_error(app, error, kSignInFallback, heading);
  };
  if (address.query && !holds_one_token(*address.query)) return failed("zel 返回了无法识别的本地认证地址");
  // Without the page rules the session would reach every other port of the
  // host: no session is asked for and no page shown. The text is the user's.
  if (auto rules = app.await_page_rules(); !rules) return failed(rules.error(), kPageRulesHeading);
  if (auto signed_in = sign_in(app, address); !signed_in) failed(signed_in.error());
}

void report_startup_error(platform::App& app, const std::string& error, std::string_view fallback,
                          std::string_view heading) {
  if (!lookup_webview_window(app, kMainWindow)) return;
  std::string literal;
  try {
    literal = support::Json(error).dump(-1, ' ', false, support::Json::error_handler_t::strict);
  } catch (const support::Json::exception&) {
    literal = std::string(fallback);
  }
  // One script: the page reads both at once.
  std::string script;
  if (!heading.empty())
    script = fmt::format("window.__zelStartupErrorTitle = {}; ", support::Json(std::string(heading)).dump());
  script += fmt::format("window.__zelStartupError = {}", literal);
  (void)app.eval_script(kMainWindow, std::move(script));
}

}  // namespace zel_server
