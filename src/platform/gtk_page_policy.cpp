// Which pages a window shows. A window's own frames cannot be told apart
// from its top frame when a navigation starts (WebKit says nothing about the
// target frame then): the content rules (gtk_content_rules.cpp) refuse a
// top-level page the window may not show before it is asked for, and the
// answer is judged here again before it is shown. A click's address is
// remembered when the navigation starts, so the refusal can hand it to the
// system browser.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "platform/api/page_rules.h"
#include "platform/gtk_app.h"
#include "support/open_in_browser.h"

namespace platform {

namespace {

struct PolicyTarget {
  GtkApp* app;
  AppWindow* window;
};

// Clicks older than this are forgotten: the refusal they wait for never came.
constexpr gint64 kClickMemoryUs = 60 * G_USEC_PER_SEC;
constexpr size_t kClicksKept = 8;
// WebKit lends a click's gesture to what the page does after it for up to
// this long (its fetches' answers): a second address within it, with no new
// press of the user's in between, comes from the same click.
constexpr gint64 kGestureSpanUs = 10 * G_USEC_PER_SEC;

bool window_may_show(const PolicyTarget& t, std::string_view url) {
  const auto& allowed = t.app->context().page_allowed;
  return !allowed || allowed(t.window->label, url);
}

// The window's top page is on the one origin that may frame embedded pages.
bool top_page_may_frame(const PolicyTarget& t, WebKitWebView* view) {
  const auto& framer = t.app->context().framer_origin;
  auto origin = framer ? framer() : std::nullopt;
  const char* top = webkit_web_view_get_uri(view);
  return origin && top && url_on_origin(top, *origin);
}

// Once the harness page is shown, only the app takes the window elsewhere: a
// page or frame sending it to one of our own pages would leave the user on a
// page whose every command is refused, with no way back.
bool leaves_harness(const PolicyTarget& t, std::string_view url) {
  if (t.window->app_navigating) return false;
  const auto& framer = t.app->context().framer_origin;
  auto origin = framer ? framer() : std::nullopt;
  return origin && url_on_origin(t.window->shown_url, *origin) && !url_on_origin(url, *origin);
}

bool is_blank_address(std::string_view url) { return url.starts_with("about:") && url != "about:srcdoc"; }

void remember_click(AppWindow& w, std::string url) {
  w.clicked_away.push_back({std::move(url), g_get_monotonic_time()});
  if (w.clicked_away.size() > kClicksKept) w.clicked_away.pop_front();
}

// True once for a remembered click on this address.
bool take_click(AppWindow& w, std::string_view url) {
  gint64 now = g_get_monotonic_time();
  std::erase_if(w.clicked_away, [now](const auto& click) { return now - click.at_us > kClickMemoryUs; });
  for (auto it = w.clicked_away.begin(); it != w.clicked_away.end(); ++it)
    if (it->url == url) {
      w.clicked_away.erase(it);
      return true;
    }
  return false;
}

// True once for each action of the user's: a handler that opens many
// addresses for one click, or one at each repeat of a key held down, gets the
// first only.
bool take_user_action(AppWindow& w) {
  gint64 now = g_get_monotonic_time();
  // A held key's action lasts until its release; the page hears its last
  // repeats after that.
  const gint64 since = std::max(w.browser_opened_us, w.key_last_seen_us);
  if (w.browser_opened && w.browser_opened_inputs == w.user_inputs &&
      (!w.keys_down.empty() || now - since < kGestureSpanUs))
    return false;
  w.browser_opened = true;
  w.browser_opened_inputs = w.user_inputs;
  w.browser_opened_us = now;
  return true;
}

void send_to_browser(AppWindow& w, const std::string& url) {
  if (!is_browser_address(url) || !take_user_action(w)) return;
  if (auto opened = support::open_in_browser(url); !opened)
    std::fprintf(stderr, "[platform] cannot open an address in the browser: %s\n", opened.error().c_str());
}

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// WebKit's mouse buttons: a script's click has none, a user's click and the
// Enter key the first. Only the context menu's "Open Link" follows a link
// with the third, its own event's, and never as a download.
constexpr guint kMenuButton = 3;

// A followed link that a frame of another origin could have made a download
// (link_guard.h) goes on only as the user's click on a plain link that the
// guard of one of the harness page's own frames vouched for, or as the
// context menu's "Open Link". A frame of another origin vouches for nothing:
// its guard follows the user's links there itself.
bool unvouched_download_link(const PolicyTarget& t, WebKitNavigationAction* action, const std::string& url) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_redirect(action))
    return false;
  const auto& framer = t.app->context().framer_origin;
  auto origin = framer ? framer() : std::nullopt;
  if (!link_may_download(url, request_header(webkit_navigation_action_get_request(action), "Referer"), origin)) return false;
  const guint button = webkit_navigation_action_get_mouse_button(action);
  if (button == kMenuButton && !webkit_navigation_action_is_user_gesture(action)) return false;
  if (button >= 1 && t.window->link_vouchers.take(url, g_get_monotonic_time())) return false;
  static bool told = false;
  if (!std::exchange(told, true))
    std::fputs("[platform] a link a frame of another origin could download was not followed without the user's "
               "click (said once)\n",
               stderr);
  return true;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& t = *static_cast<PolicyTarget*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string url = request_uri(webkit_navigation_action_get_request(action));
      // An empty page has no answer to refuse later: it is refused here,
      // for frames too (a srcdoc frame's document aside).
      if (is_blank_address(url) && leaves_harness(t, url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (unvouched_download_link(t, action, url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Only a plain address the user clicked goes to the browser: a form's
      // sending cannot be repeated there. One the window may show is kept
      // too: its answer may send the window elsewhere.
      const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
      bool get = !method || std::string_view(method) == "GET";
      // Without the content rules nothing keeps the harness's cookies to its
      // origin: no web page is asked for, in any frame.
      if (is_browser_address(url) && !t.app->page_rules_in_place()) {
        if (get && webkit_navigation_action_is_user_gesture(action)) send_to_browser(*t.window, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (get && webkit_navigation_action_is_user_gesture(action)) remember_click(*t.window, std::move(url));
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No page opens a window of ours; what the user clicked opens in the browser.
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (webkit_navigation_action_is_user_gesture(action))
        send_to_browser(*t.window, request_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      std::string url = request_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        if (window_may_show(t, url) && !leaves_harness(t, url)) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (take_click(*t.window, url)) send_to_browser(*t.window, url);
        return TRUE;
      }
      // An embedded page in a frame: only under the framer origin's page.
      // WebKit does not hold pages of a registered scheme to their
      // frame-ancestors policy, so it is held here.
      if (is_page_scheme_url(url) && !top_page_may_frame(t, view)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// A window.open() the user clicked for opens in the browser too; no page
// opens a window of ours.
GtkWidget* on_window_asked(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& t = *static_cast<PolicyTarget*>(data);
  if (webkit_navigation_action_is_user_gesture(action))
    send_to_browser(*t.window, request_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Counts the user's presses; no page can make one.
gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
  ++static_cast<PolicyTarget*>(data)->window->user_inputs;
  return FALSE;
}

// A key's press counts once until it is let go: the repeats of a key held
// down come as presses of a key already down.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  AppWindow& w = *static_cast<PolicyTarget*>(data)->window;
  if (w.keys_down.insert(event->hardware_keycode).second) ++w.user_inputs;
  w.key_last_seen_us = g_get_monotonic_time();
  return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  AppWindow& w = *static_cast<PolicyTarget*>(data)->window;
  w.keys_down.erase(event->hardware_keycode);
  w.key_last_seen_us = g_get_monotonic_time();
  return FALSE;
}

// A key let go in another window sends this one no release.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<PolicyTarget*>(data)->window->keys_down.clear();
  return FALSE;
}

void on_top_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& t = *static_cast<PolicyTarget*>(data);
  if (event == WEBKIT_LOAD_STARTED && t.window->app_navigating) t.window->app_load_started = true;
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  t.window->shown_url = uri ? uri : "";
  t.window->app_navigating = false;
}

struct RetriedLoad {
  GtkApp* app;
  std::string label;
  std::string url;
};

constexpr guint kAppLoadRetryMs = 300;

// A harness page the app asked for, failed for any reason but a newer load,
// is asked for once more a moment later: a load issued just as the harness's
// content rules change can meet the old harness's rules and be refused.
void retry_app_load_once(const PolicyTarget& t, const std::string& url, GError* error) {
  AppWindow& w = *t.window;
  if (w.app_load_retried) return;
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
  const auto& framer = t.app->context().framer_origin;
  auto origin = framer ? framer() : std::nullopt;
  if (!origin || !url_on_origin(url, *origin) || !url_on_origin(w.app_load_url, *origin)) return;
  w.app_load_retried = true;
  std::fprintf(stderr, "[platform] the harness page did not load (%s); asking for it again\n",
               error ? error->message : "unknown error");
  g_timeout_add(
      kAppLoadRetryMs,
      [](gpointer data) -> gboolean {
        auto* retry = static_cast<RetriedLoad*>(data);
        if (auto* w = retry->app->find_window(retry->label); w && w->app_load_url == retry->url)
          retry->app->load_app_page(*w, retry->url, true);
        delete retry;
        return G_SOURCE_REMOVE;
      },
      new RetriedLoad{t.app, w.label, w.app_load_url});
}

struct WatchedLoad {
  GtkApp* app;
  std::string label;
};

constexpr guint kLoadCheckSeconds = 1;
// Checks in a row, a second apart, that find the app's load neither loading
// nor answered before it counts as dropped: a load replacing another is not
// loading for a moment.
constexpr int kDroppedAfterChecks = 3;

// WebKit can drop a load without a word (no failure, no commit, nothing
// loading): seen when several were issued while the window's web process
// was still starting. The app's page is then asked for once more.
gboolean check_app_load(gpointer data) {
  auto& watched = *static_cast<WatchedLoad*>(data);
  AppWindow* w = watched.app->find_window(watched.label);
  if (!w) return G_SOURCE_REMOVE;
  if (!w->app_navigating) {
    w->app_load_watch = 0;
    return G_SOURCE_REMOVE;
  }
  const bool idle = w->app_load_started && !webkit_web_view_is_loading(w->view);
  w->app_load_idle_checks = idle ? w->app_load_idle_checks + 1 : 0;
  if (w->app_load_idle_checks < kDroppedAfterChecks) return G_SOURCE_CONTINUE;
  w->app_load_watch = 0;
  if (w->app_load_retried) {
    std::fprintf(stderr, "[platform] the page of window %s was dropped again before it loaded\n", w->label.c_str());
    w->app_navigating = false;
    return G_SOURCE_REMOVE;
  }
  std::fprintf(stderr, "[platform] the page of window %s was dropped before it loaded; asking for it again\n",
               w->label.c_str());
  watched.app->load_app_page(*w, w->app_load_url, true);
  return G_SOURCE_REMOVE;
}

void free_watched_load(gpointer data) { delete static_cast<WatchedLoad*>(data); }

// WebKit's code for a load the content rules refused (a redirect's included);
// not among its named policy errors.
constexpr int kBlockedByContentRules = 104;

// A refused page leaves no error page behind: the window keeps what it showed.
// A click that never got an answer (no such host), or whose answer sent the
// window where it may not go, still goes to the browser: the clicked address,
// which the browser follows as the window would have.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto& t = *static_cast<PolicyTarget*>(data);
  const bool asked_by_app = t.window->app_navigating;
  t.window->app_navigating = false;
  std::string url = failing_uri ? failing_uri : "";
  if (asked_by_app) retry_app_load_once(t, url, error);
  const bool refused = error && g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByContentRules);
  if (window_may_show(t, url) && !refused) return FALSE;
  if (take_click(*t.window, url)) send_to_browser(*t.window, url);
  return TRUE;
}

void free_policy_target(gpointer data, GClosure*) { delete static_cast<PolicyTarget*>(data); }

}  // namespace

std::string request_header(WebKitURIRequest* request, const char* name) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

void GtkApp::load_app_page(AppWindow& w, const std::string& url, bool again) {
  if (quitting()) return;  // it would start a web process into the end
  if (!is_local_page_url(url) && !page_rules_in_place()) {
    std::fprintf(stderr, "[platform] window %s: a page not of the app's own is not loaded without the page rules\n",
                 w.label.c_str());
    return;
  }
  w.app_navigating = true;
  w.app_load_url = url;
  w.app_load_retried = again;
  w.app_load_started = false;
  w.app_load_idle_checks = 0;
  webkit_web_view_load_uri(w.view, url.c_str());
  if (w.app_load_watch == 0)
    w.app_load_watch = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kLoadCheckSeconds, check_app_load,
                                                  new WatchedLoad{this, w.label}, free_watched_load);
}

void connect_page_policy(GtkApp* app, AppWindow& window) {
  g_signal_connect_data(window.view, "decide-policy", G_CALLBACK(on_decide_policy), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  g_signal_connect_data(window.view, "load-failed", G_CALLBACK(on_load_failed), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  g_signal_connect_data(window.view, "load-changed", G_CALLBACK(on_top_load_changed), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  g_signal_connect_data(window.view, "create", G_CALLBACK(on_window_asked), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  // Keys reach the window before the view; buttons and touches reach the view.
  g_signal_connect_data(window.window, "key-press-event", G_CALLBACK(on_key_press), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  g_signal_connect_data(window.window, "key-release-event", G_CALLBACK(on_key_release),
                        new PolicyTarget{app, &window}, free_policy_target, GConnectFlags{});
  g_signal_connect_data(window.window, "focus-out-event", G_CALLBACK(on_focus_out), new PolicyTarget{app, &window},
                        free_policy_target, GConnectFlags{});
  for (const char* signal : {"button-press-event", "touch-event"})
    g_signal_connect_data(window.view, signal, G_CALLBACK(on_user_input), new PolicyTarget{app, &window},
                          free_policy_target, GConnectFlags{});
}

}  // namespace platform
