#include "platform/gtk_app.h"

#include "platform/api/executable.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "platform/api/asset_path.h"
#include "platform/api/bridge_message.h"
#include "platform/api/invocation.h"
#include "platform/api/frame_guard.h"
#include "platform/api/link_guard.h"
#include "platform/api/page_rules.h"
#include "platform/api/private_folder.h"
#include "platform/api/single_instance.h"
#include "support/descriptor_limit.h"

namespace platform {

GtkApp::GtkApp(AppBuilder builder, AppContext context, bool automation, std::vector<std::string> argv)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      automation_(automation),
      argv_(std::move(argv)),
      main_thread_(std::this_thread::get_id()),
      asset_token_(make_asset_token()),
      dialog_mark_(make_dialog_mark()),
      rules_(user_data_dir(context_.identifier), context_.product_name,
             {.apply =
                  [this](WebKitUserContentFilter* filter) {
                    for (auto& w : windows_) {
                      webkit_user_content_manager_remove_all_filters(w->content);
                      webkit_user_content_manager_add_filter(w->content, filter);
                    }
                  },
              .settled = [this] { on_cookie_stored(); }}) {}

// ---- the main-thread queue -------------------------------------------------

void GtkApp::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  // Always a source on the main context: g_main_context_invoke would run the
  // drain right here, on this thread, whenever no thread owns the context.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_queue, this, nullptr);
}

gboolean GtkApp::drain_queue(gpointer self_ptr) {
  auto* self = static_cast<GtkApp*>(self_ptr);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(self->queue_mutex_);
      if (self->queue_.empty()) {
        self->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[platform] main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("[platform] main-thread task failed\n", stderr);
    }
  }
}

void GtkApp::run_on_main(std::function<void()> fn) { post(std::move(fn)); }

// ---- windows ----------------------------------------------------------------

AppWindow* GtkApp::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label == label) return w.get();
  // Asked for before its time: made now.
  auto unbuilt = std::find_if(unbuilt_.begin(), unbuilt_.end(), [&](const auto& c) { return c.label == label; });
  if (unbuilt == unbuilt_.end()) return nullptr;
  WindowConfig config = std::move(*unbuilt);
  unbuilt_.erase(unbuilt);
  create_window(config);
  return windows_.back().get();
}

AppWindow* GtkApp::window_of_content(WebKitUserContentManager* content) {
  for (auto& w : windows_)
    if (w->content == content) return w.get();
  return nullptr;
}

WebKitWebView* GtkApp::main_view() {
  if (auto* w = find_window("main")) return w->view;
  return windows_.empty() ? nullptr : windows_.front()->view;
}

bool GtkApp::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.find(label) != labels_.end();
}

support::Status GtkApp::window_op(std::string_view label, std::function<void(AppWindow&)> op) {
  if (!has_window(label)) return support::fail(fmt::format("window not found: {}", label));
  post([this, label = std::string(label), op = std::move(op)] {
    // The window may have gone between the check and now.
    if (auto* w = find_window(label)) op(*w);
  });
  return {};
}

support::Status GtkApp::show_window(std::string_view label) {
  return window_op(label, [this](AppWindow& w) {
    // Shown before its deferred page was asked for: ask now.
    if (!w.page_requested) request_page(w);
    gtk_widget_show(w.window);
  });
}

support::Status GtkApp::hide_window(std::string_view label) {
  return window_op(label, [](AppWindow& w) { gtk_widget_hide(w.window); });
}

support::Status GtkApp::unminimize_window(std::string_view label) {
  return window_op(label, [](AppWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

support::Status GtkApp::focus_window(std::string_view label) {
  return window_op(label, [](AppWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

support::Status GtkApp::eval_script(std::string_view label, std::string script) {
  return window_op(label, [script = std::move(script)](AppWindow& w) {
    // Before the first load has finished, the load would discard what the
    // script did: keep it for then.
    if (!w.loaded) {
      w.held_scripts.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

support::Status GtkApp::navigate(std::string_view label, std::string url) {
  return window_op(label, [this, label = std::string(label), url = std::move(url)](AppWindow& w) {
    w.page_requested = true;
    ensure_cookie_rules();
    auto load = [this, label, url] {
      if (auto* w = find_window(label)) load_app_page(*w, url);
    };
    // A cookie still being stored must be in place for this load. A load
    // still held for the window is replaced: issued right before this one
    // (a harness restarted as the app signs in), WebKit could drop both.
    if (pending_cookies_ > 0) {
      std::erase_if(held_navigations_, [&](const auto& held) { return held.first == label; });
      held_navigations_.emplace_back(label, std::move(load));
    } else {
      load();
    }
  });
}

support::Status GtkApp::set_cookie(std::string_view label, Cookie cookie) {
  return window_op(label, [this, cookie = std::move(cookie)](AppWindow&) {
    // The network process may have ended with the app's group; storing
    // would start it again.
    if (quitting()) return;
    ensure_cookie_rules();
    int max_age = -1;
    if (cookie.max_age_seconds)
      max_age = static_cast<int>(std::clamp<int64_t>(*cookie.max_age_seconds, 0, INT32_MAX));
    SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                    cookie.path.empty() ? "/" : cookie.path.c_str(), max_age);
    // Max-Age wins over Expires.
    if (!cookie.max_age_seconds && cookie.expires_unix) {
      GDateTime* when = g_date_time_new_from_unix_utc(*cookie.expires_unix);
      if (when) {
        soup_cookie_set_expires(c, when);
        g_date_time_unref(when);
      }
    }
    soup_cookie_set_secure(c, cookie.secure);
    soup_cookie_set_http_only(c, cookie.http_only);
    SoupSameSitePolicy policy = SOUP_SAME_SITE_POLICY_LAX;
    if (cookie.same_site == "Strict") policy = SOUP_SAME_SITE_POLICY_STRICT;
    else if (cookie.same_site == "None") policy = SOUP_SAME_SITE_POLICY_NONE;
    soup_cookie_set_same_site_policy(c, policy);

    if (!owned_cookies_)
      owned_cookies_ = std::make_unique<OwnedCookies>(
          webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(web_context_)));
    ++pending_cookies_;
    owned_cookies_->add(c, [this] { on_cookie_stored(); });
    soup_cookie_free(c);
  });
}

// Cookies ignore ports: every other address of 127.0.0.1 would be sent the
// harness session, and could replace it. Content rules keep cookies to the
// harness origin, in every window, before the harness page is loaded. They
// also refuse a top-level page the window may not show before it is asked
// for: WebKit does not say which frame a navigation is for as it starts.
std::optional<std::string> GtkApp::ensure_cookie_rules() {
  auto origin = context_.framer_origin ? context_.framer_origin() : std::nullopt;
  if (origin && rules_.ensure(*origin)) ++pending_cookies_;
  return origin;
}

bool GtkApp::page_rules_in_place() {
  auto origin = context_.framer_origin ? context_.framer_origin() : std::nullopt;
  return !outside_load_on_ && origin && rules_.in_place_for(*origin);
}

namespace {

// Long enough for a slow disk; the rules take milliseconds to save.
constexpr std::chrono::seconds kPageRulesWait{20};

}  // namespace

support::Status GtkApp::await_page_rules() {
  constexpr std::string_view kQuitting = "应用正在退出。";
  if (quitting()) return support::fail(std::string(kQuitting));
  auto waiter = std::make_shared<RulesWaiter>();
  post([this, waiter] {
    if (outside_load_on_)
      return waiter->settle(support::fail(
          fmt::format("无法关闭页面的 {}。为保护本地会话，没有打开 zel 页面。请更新 WebKitGTK 后重新启动 {}。",
                      *outside_load_on_, context_.product_name)));
    auto origin = ensure_cookie_rules();
    if (!origin) return waiter->settle(support::fail("zel 服务的地址未知，没有打开 zel 页面。"));
    rules_.wait_for(*origin, waiter);
  });
  // The main thread cannot wait for itself: there, only what is known now.
  auto limit = on_main_thread() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kPageRulesWait);
  return waiter->wait(limit,
                      fmt::format("页面保护规则在 {} 秒内没有准备好。为保护本地会话，没有打开 zel 页面。请重新启动 {}。",
                                  kPageRulesWait.count(), context_.product_name),
                      kQuitting);
}

void GtkApp::on_cookie_stored() {
  if (pending_cookies_ > 0) --pending_cookies_;
  if (pending_cookies_ > 0) return;
  auto held = std::move(held_navigations_);
  held_navigations_.clear();
  for (auto& [label, load] : held) load();
}

void GtkApp::emit_all(std::string_view event, const support::Json& payload) {
  post([this, script = emit_script(event, payload)] {
    for (auto& w : windows_)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkApp::set_menu_check(std::string_view submenu_id, std::string_view item_id, bool checked) {
  post([this, submenu = std::string(submenu_id), item = std::string(item_id), checked] {
    for (auto& w : windows_)
      for (auto& c : w->checks) {
        if (c.submenu_id != submenu || c.item_id != item) continue;
        // set_active re-emits "activate": keep the menu handler out of it.
        g_signal_handler_block(c.item, c.handler);
        gtk_check_menu_item_set_active(c.item, checked);
        g_signal_handler_unblock(c.item, c.handler);
      }
  });
}

void GtkApp::on_menu_item(AppWindow* window, const std::string& submenu_id, const std::string& item_id,
                          GtkCheckMenuItem* check) {
  if (check) {
    // The other windows' copies follow the one the user toggled.
    bool state = gtk_check_menu_item_get_active(check);
    for (auto& w : windows_) {
      if (w.get() == window) continue;
      for (auto& c : w->checks)
        if (c.submenu_id == submenu_id && c.item_id == item_id) {
          g_signal_handler_block(c.item, c.handler);
          gtk_check_menu_item_set_active(c.item, state);
          g_signal_handler_unblock(c.item, c.handler);
        }
    }
  }
  if (builder_.menu_handler) builder_.menu_handler(*this, item_id);
}

void GtkApp::on_link_guard_message(WebKitUserContentManager* content, JSCValue* value) {
  AppWindow* window = window_of_content(content);
  if (!window || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto message = parse_link_guard_message(text ? text : "");
  g_free(text);
  if (!message) return;
  if (message->kind == LinkGuardMessage::Kind::Vouch)
    window->link_vouchers.vouch(message->url, g_get_monotonic_time());
  else
    window->link_vouchers.revoke(message->url);
}

// ---- close, exit, restart ---------------------------------------------------

bool GtkApp::on_close_requested(const std::string& label) {
  WindowEvent event{label, WindowEvent::Kind::CloseRequested, false};
  if (builder_.window_handler) builder_.window_handler(*this, event);
  return event.prevent_close;
}

void GtkApp::on_window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(std::string(label));
  }
  std::erase_if(windows_, [&](const auto& w) { return w->label == label; });
  if (windows_.empty() && !exiting_) exit(0);
}

void GtkApp::run_exit_events() {
  if (exiting_) return;
  exiting_ = true;
  if (builder_.run_handler) {
    builder_.run_handler(*this, RunEvent::ExitRequested);
    builder_.run_handler(*this, RunEvent::Exit);
  }
}

void GtkApp::exit(int code) {
  post([this, code] {
    run_exit_events();
    remove_the_runs_folders();
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still be working; static destructors must not run
    // under them.
    ::_exit(code);
  });
}

void GtkApp::restart() {
  post([this] {
    run_exit_events();
    remove_the_runs_folders();
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // The new run raises it again from what this one was given.
    support::restore_inherited_descriptor_limit();
    ::execv(executable_path().c_str(), args.data());
    std::fprintf(stderr, "[platform] restart failed: %s\n", support::os_error_text(errno).c_str());
    ::_exit(1);
  });
  // Off the main thread: wait here until the main thread replaces the process.
  for (;;) ::pause();
}

// ---- folders ----------------------------------------------------------------

std::optional<std::filesystem::path> GtkApp::app_data_dir() { return user_data_dir(context_.identifier); }

std::optional<std::filesystem::path> GtkApp::resource_dir() {
  const auto& exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return exe.parent_path().parent_path() / "resources";
}

// ---- the page bridge --------------------------------------------------------

namespace {

// Sends an envelope's text as the reply's message. The reply carries plain
// text and no script value: a value would have to belong to the script
// context WebKit uses at the moment of the reply, and a context kept from the
// moment of the request is gone by the time a slow command answers (a late
// answer then ended the program inside WebKit's allocator).
void send_answer(WebKitScriptMessageReply* reply, const support::Json& envelope) {
  std::string text = envelope_text(envelope);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Replies to one page command. May be completed from any thread; the reply
// itself is made on the main thread.
class GtkResolver final : public Resolver {
 public:
  GtkResolver(GtkApp* app, WebKitScriptMessageReply* reply) : app_(app), reply_(webkit_script_message_reply_ref(reply)) {}

  ~GtkResolver() override {
    auto* reply = reply_;
    // Nobody answered: the page still gets its promise settled.
    bool answered = used();
    app_->run_on_main([reply, answered] {
      if (!answered) send_answer(reply, error_envelope("no answer"));
      webkit_script_message_reply_unref(reply);
    });
  }

 protected:
  void deliver(bool ok, support::Json value) override {
    auto* reply = reply_;
    auto envelope = ok ? ok_envelope(std::move(value)) : error_envelope(std::move(value));
    // The destructor's unref is queued after this, so the reply is still alive.
    webkit_script_message_reply_ref(reply);
    app_->run_on_main([reply, envelope = std::move(envelope)] {
      send_answer(reply, envelope);
      webkit_script_message_reply_unref(reply);
    });
  }

 private:
  GtkApp* app_;
  WebKitScriptMessageReply* reply_;
};

}  // namespace

void GtkApp::on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](std::string text) { send_answer(reply, error_envelope(std::move(text))); };

  AppWindow* window = window_of_content(content);
  // Only a string is read; any other posted value is refused unconverted.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto request = parse_bridge_message(text ? text : "", builder_.invoke_key);
  g_free(text);
  if (!window) {
    refuse(std::string(kInvalidRequestText));
    return;
  }
  if (!request) {
    refuse(request.error());
    return;
  }
  // Only a window's top frame reaches the handler: the call is judged by
  // that frame's own address, which the bridge world read for it.
  std::string page_url = std::move(request->page_url);
  if (!context_.command_allowed || !context_.command_allowed(window->label, page_url, request->command)) {
    refuse(fmt::format("Command {} not allowed by ACL", request->command));
    return;
  }
  auto resolver = std::make_shared<GtkResolver>(this, reply);
  Invocation call{this, window->label, page_url, request->command, std::move(request->args), resolver};
  bool found = false;
  try {
    found = builder_.dispatcher && builder_.dispatcher(std::move(call));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] command %s failed: %s\n", request->command.c_str(), e.what());
    resolver->reject(fmt::format("Command {} failed", request->command));
    return;
  }
  if (!found) resolver->reject(fmt::format("Command {} not found", request->command));
}

}  // namespace platform
