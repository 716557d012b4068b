// Creating the web context, the windows and their menu bars.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <fmt/format.h>

#include "platform/api/bridge_message.h"
#include "platform/api/frame_guard.h"
#include "platform/api/link_guard.h"
#include "platform/gtk_app.h"
#include "platform/run.h"

namespace platform {

namespace {

// Attached to every menu item: what to report when it is activated.
struct MenuItemData {
  // For menu items, app and window tell on_menu_item where the click came from; create_window
  // reuses this struct for a window's own signals with empty ids and kind Normal.
  GtkApp* app;
  // Points at the AppWindow that create_window allocates on the heap, so the address holds while
  // windows_ grows and moves only the owning pointer.
  AppWindow* window;
  // Copied from the menu spec so the ids outlive the spec they came from.
  std::string submenu_id;
  std::string item_id;
  // Chooses between running a WebKit editing command and reporting the item to the app.
  MenuItemSpec::Kind kind;
};

// Undo through select all run as editing commands on this window's view and never reach the app;
// every other kind goes to on_menu_item, with the check item when it is one and null otherwise.
void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  const char* command = nullptr;
  switch (d->kind) {
    case MenuItemSpec::Kind::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuItemSpec::Kind::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuItemSpec::Kind::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuItemSpec::Kind::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuItemSpec::Kind::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuItemSpec::Kind::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    default: break;
  }
  if (command) {
    webkit_web_view_execute_editing_command(d->window->view, command);
    return;
  }
  GtkCheckMenuItem* check = GTK_IS_CHECK_MENU_ITEM(item) ? GTK_CHECK_MENU_ITEM(item) : nullptr;
  d->app->on_menu_item(d->window, d->submenu_id, d->item_id, check);
}

// Used only when a spec leaves its title empty; a kind with no built-in text gets an empty label.
const char* default_title(MenuItemSpec::Kind kind) {
  switch (kind) {
    case MenuItemSpec::Kind::Undo: return "撤销";
    case MenuItemSpec::Kind::Redo: return "重做";
    case MenuItemSpec::Kind::Cut: return "剪切";
    case MenuItemSpec::Kind::Copy: return "拷贝";
    case MenuItemSpec::Kind::Paste: return "粘贴";
    case MenuItemSpec::Kind::SelectAll: return "全选";
    default: return "";
  }
}

// Returning TRUE keeps GTK from destroying the window, so a true answer from on_close_requested
// keeps it open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  return d->app->on_close_requested(d->window->label) ? TRUE : FALSE;
}

// WebKit's close signal destroys nothing by itself; the window goes only when on_close_requested
// does not keep it, the same rule the delete-event path follows.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  // A close from the page or from WebDriver is a close request like any other.
  if (!d->app->on_close_requested(d->window->label)) gtk_widget_destroy(d->window->window);
}

// This connection carries free_item_data, so the shared data is deleted once the window is
// destroyed and its handlers are dropped.
void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  d->app->on_window_destroyed(d->window->label);
}

// Returning TRUE tells WebKit the message is taken, so the answer goes back through reply.
gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer app) {
  static_cast<GtkApp*>(app)->on_script_message(content, value, reply);
  return TRUE;
}

// Link guard messages take no reply; only the JavaScript value is passed on.
void on_link_guard_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer app) {
  static_cast<GtkApp*>(app)->on_link_guard_message(content, webkit_javascript_result_get_js_value(result));
}

// Only the finish event is passed on; on_load_finished itself acts once per window.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  if (event == WEBKIT_LOAD_FINISHED) d->app->on_load_finished(*d->window);
}

void on_view_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  d->app->on_web_process_terminated(*d->window, reason);
}

// Destroy notify for MenuItemData: it runs when the connection that carries it goes away, whether
// that of a menu item's activate or of a window's destroy.
void free_item_data(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

// A view that WebDriver asks for is the one main_view returns, not a new one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer app) {
  return static_cast<GtkApp*>(app)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app_ptr) {
  auto* app = static_cast<GtkApp*>(app_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing stay 0: "1.4" gives 1.4.0, and a version that does not begin with a
  // number gives 0.0.0.
  std::sscanf(app->context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace

// With a data folder, site data, cache and cookies persist under its webkit subfolder; without one
// the manager is ephemeral and nothing is written.
void GtkApp::init_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = app_data_dir()) {
    auto base = *dir / "webkit";
    data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                           (base / "cache").c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (base / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    remove_stored_outside_loads(data);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the manager, so dropping this one does not free it.
  g_object_unref(data);
  keep_no_cache(web_context_);
  // Schemes and downloads are set up here, before create_window makes any view on this context.
  register_schemes(web_context_, this);
  connect_downloads(web_context_, this);
  // Only a run started with --automation lets WebDriver drive the views.
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The menu is built once and kept in menu_; make_menu_bar turns it into one bar for each window.
void GtkApp::build_menu() {
  if (!builder_.menu_builder) return;
  auto menu = builder_.menu_builder(*this);
  // fatal ends the process at once with status 101.
  if (!menu) fatal(fmt::format("error while building the application: {}", menu.error()));
  menu_ = std::move(*menu);
}

// Each window gets a bar of its own because a GTK widget has a single parent; every item gets its
// own MenuItemData, freed with its activate connection.
GtkWidget* GtkApp::make_menu_bar(AppWindow& window) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& spec : sub.items) {
      GtkWidget* item = nullptr;
      // Separators get no data and no handler.
      if (spec.kind == MenuItemSpec::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      const char* title = spec.title.empty() ? default_title(spec.kind) : spec.title.c_str();
      if (spec.kind == MenuItemSpec::Kind::Check) {
        item = gtk_check_menu_item_new_with_label(title);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked);
      } else {
        item = gtk_menu_item_new_with_label(title);
      }
      gtk_widget_set_sensitive(item, spec.enabled);
      auto* data = new MenuItemData{this, &window, sub.id, spec.id, spec.kind};
      gulong handler =
          g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_activate), data, free_item_data, GConnectFlags{});
      // The handler id is kept so a later set_active can run with the handler blocked.
      if (spec.kind == MenuItemSpec::Kind::Check)
        window.checks.push_back({sub.id, spec.id, GTK_CHECK_MENU_ITEM(item), handler});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Builds the view and window for one config, wires their signals, and loads the page at once only
// for a visible window.
void GtkApp::create_window(const WindowConfig& config) {
  auto owned = std::make_unique<AppWindow>();
  AppWindow& w = *owned;
  w.label = config.label;

  w.content = webkit_user_content_manager_new();
  // The bridge and its handler live in a world of their own; the page's
  // world gets only its global. Both in top frames only.
  const std::string world(kBridgeWorld);
  // The bridge script embeds builder_.invoke_key and is kept until after the other scripts are
  // added; it is released along with global.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_script(builder_.invoke_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  WebKitUserScript* global =
      webkit_user_script_new(page_global_script(asset_token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, global);
  // Every frame, before its own script: frames of another origin ask nothing.
  WebKitUserScript* guard = webkit_user_script_new(frame_guard_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, guard);
  webkit_user_script_unref(guard);
  // The top document's dialogs and requests carry the run's mark.
  WebKitUserScript* top_guard =
      webkit_user_script_new(top_frame_guard_script(dialog_mark_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, top_guard);
  webkit_user_script_unref(top_guard);
  webkit_user_content_manager_add_script(w.content, bridge);
  // Every frame, in a world no page script reaches: the links the user
  // clicked, which a frame of another origin may follow.
  const std::string link_world(kLinkGuardWorld);
  WebKitUserScript* link_guard =
      webkit_user_script_new_for_world(link_guard_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, link_world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, link_guard);
  webkit_user_script_unref(link_guard);
  // The handler name after "::" makes this connection receive only the link guard's messages, and
  // the handler is registered in the same world as that script.
  std::string link_signal = fmt::format("script-message-received::{}", kLinkGuardHandler);
  g_signal_connect(w.content, link_signal.c_str(), G_CALLBACK(platform::on_link_guard_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(
      w.content, std::string(kLinkGuardHandler).c_str(), link_world.c_str());
  webkit_user_script_unref(global);
  webkit_user_script_unref(bridge);
  std::string signal = fmt::format("script-message-with-reply-received::{}", kInvokeHandlerName);
  g_signal_connect(w.content, signal.c_str(), G_CALLBACK(platform::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w.content, std::string(kInvokeHandlerName).c_str(), world.c_str());
  // The content filter is added only when rules_ has one.
  if (auto* rules = rules_.filter()) webkit_user_content_manager_add_filter(w.content, rules);

  w.process_group = config.process_group;
  // A view related to another shares its web process (and its context).
  WebKitWebView* related = nullptr;
  // The first window already made with the same group is the related one; an empty group never
  // shares.
  if (!config.process_group.empty()) {
    for (const auto& other : windows_)
      if (other->process_group == config.process_group) {
        related = other->view;
        break;
      }
  }
  // A related view takes its web context from the view it relates to, so web-context is given only
  // when there is none.
  w.view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  w.content, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                                  nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", w.content, "is-controlled-by-automation",
                                                  automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(w.content);  // the view holds it
  // outside_load_on_ keeps the first non-empty result; later views do not replace it.
  if (auto on = switch_off_outside_loads(w.view); on && !outside_load_on_) outside_load_on_ = std::move(on);
  connect_context_menu(w.view);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  // The minimum size hint is set only when either minimum is positive.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The bar sits on top only when a menu was built; the view expands and fills the rest.
  if (!menu_.empty()) gtk_box_pack_start(GTK_BOX(box), make_menu_bar(w), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  // Only the box is shown; the window itself stays hidden until the end, and never shows when the
  // config is not visible.
  gtk_widget_show_all(box);

  // Signal data for the window's own events; freed with the window.
  auto* data = new MenuItemData{this, &w, "", "", MenuItemSpec::Kind::Normal};
  // One data object serves the window's delete-event and the view's close, load and process
  // handlers; only the destroy connection frees it.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), data);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), data);
  connect_script_dialogs(w.view, w.window, dialog_mark_);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_view_process_gone), data);
  connect_page_policy(this, w);
  g_signal_connect_data(w.window, "destroy", G_CALLBACK(on_destroy), data, free_item_data, GConnectFlags{});

  // Joins the page origin and config.page with a slash.
  w.page_url = fmt::format("{}/{}", kPageOrigin, config.page);
  // A hidden window's page waits for the first visible page to load: its web
  // process would otherwise start beside main's and slow main's first load.
  if (config.visible) request_page(w);

  {
    // Guarded by labels_mutex_, as in start, where unbuilt windows' labels are added too.
    std::lock_guard lock(labels_mutex_);
    labels_.insert(config.label);
  }
  // After the move, w still names the same AppWindow: only its owning pointer moved.
  windows_.push_back(std::move(owned));
  // Made late, its check items take the state the others have now.
  if (windows_.size() > 1) {
    // set_active emits activate when the state changes, which would reach on_menu_item; the
    // handler is blocked so that copying the first window's state reports nothing.
    for (auto& c : w.checks)
      for (const auto& other : windows_.front()->checks)
        if (other.submenu_id == c.submenu_id && other.item_id == c.item_id) {
          g_signal_handler_block(c.item, c.handler);
          gtk_check_menu_item_set_active(c.item, gtk_check_menu_item_get_active(other.item));
          g_signal_handler_unblock(c.item, c.handler);
        }
  }
  if (config.visible) gtk_widget_show(w.window);
}

// unbuilt_ is emptied before building, so a second call builds nothing twice.
void GtkApp::build_unbuilt_windows() {
  auto unbuilt = std::exchange(unbuilt_, {});
  for (const auto& config : unbuilt) create_window(config);
}

// page_requested keeps start and on_load_finished from requesting the page again.
void GtkApp::request_page(AppWindow& w) {
  w.page_requested = true;
  load_app_page(w, w.page_url);
}

// The first finished load of each window runs its held scripts in order and makes the deferred
// windows and pages; later loads return at once.
void GtkApp::on_load_finished(AppWindow& window) {
  if (window.loaded) return;
  window.loaded = true;
  // The list is emptied before the scripts are evaluated.
  auto held = std::exchange(window.held_scripts, {});
  for (const auto& script : held)
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  // The first page is up: now the deferred windows and pages.
  build_unbuilt_windows();
  // Hidden windows that were waiting load their pages now.
  for (auto& w : windows_)
    if (!w->page_requested) request_page(*w);
  run_after_first_page();
}

// In the posted callback, work runs at once when the first page is done; otherwise it waits in
// after_first_page_ for run_after_first_page.
void GtkApp::after_first_page(std::function<void()> work) {
  post([this, work = std::move(work)] {
    if (first_page_done_) return work();
    after_first_page_.push_back(std::move(work));
  });
}

// The flag is set before running, so work that calls after_first_page runs directly instead of
// being queued into a list already taken.
void GtkApp::run_after_first_page() {
  if (first_page_done_) return;
  first_page_done_ = true;
  auto waiting = std::exchange(after_first_page_, {});
  for (const auto& work : waiting) work();
}

void GtkApp::on_web_process_terminated(AppWindow& window, WebKitWebProcessTerminationReason reason) {
  // A termination asked for through the API needs no recovery.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The signal that ends the app from a terminal ends its web processes too,
  // which share its process group: nothing to recover, and a process started
  // now would be started into the end.
  if (quitting()) return;
  // A page that takes its process down as it loads would otherwise reload
  // for ever.
  gint64 now = g_get_monotonic_time();
  // A crash at 0 s reloads and records 0 s; another at 3 s is under 5 s and is not reloaded, and
  // since the time stays 0 s, one at 7 s reloads again.
  if (window.last_crash_reload_us != 0 && now - window.last_crash_reload_us < 5 * G_USEC_PER_SEC) {
    std::fprintf(stderr, "[platform] web process of window %s ended again; not reloading\n", window.label.c_str());
    return;
  }
  window.last_crash_reload_us = now;
  std::fprintf(stderr, "[platform] web process of window %s ended (%s); reloading its page\n", window.label.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  // From the main loop, once WebKit has finished with the dead process.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer view) -> gboolean {
        // quitting is checked again, since the app may have started to quit before this idle ran;
        // the reference taken below is dropped here.
        if (!quitting()) webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
        g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window.view), nullptr);
}

// Runs the updater hook, makes the windows, then setup, and finally arms the timeout that releases
// waiting work.
void GtkApp::start() {
  if (builder_.updater_hook) builder_.updater_hook(*this);
  for (const auto& config : context_.windows) {
    // A view related to another would start that web process at once, beside
    // main's, and slow main's first load as much as loading its page would.
    bool shares_process = !config.process_group.empty() &&
                          std::any_of(windows_.begin(), windows_.end(),
                                      [&](const auto& w) { return w->process_group == config.process_group; });
    // A hidden window whose group already has a view is deferred, and its label is registered now;
    // the first window of a group is always made, because shares_process looks only at windows
    // that exist.
    if (!config.visible && shares_process) {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(config.label);
      unbuilt_.push_back(config);
      continue;
    }
    create_window(config);
  }
  // Nothing visible to wait for: make every window and load every page now.
  if (std::none_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->page_requested; })) {
    // No visible window asked for a page, so nothing will trigger on_load_finished's release:
    // every window is made and every page requested here.
    build_unbuilt_windows();
    for (auto& w : windows_) request_page(*w);
    first_page_done_ = true;
  }
  if (builder_.setup) builder_.setup(*this);
  // A first page that never loads holds the waiting work back only so long.
  if (!first_page_done_)
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer self) -> gboolean {
          // After 10 s the waiting work runs; if the first page came first, run_after_first_page
          // returns at once.
          static_cast<GtkApp*>(self)->run_after_first_page();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

}  // namespace platform
