#pragma once
// The GTK/WebKit implementation of platform::App. Internal to src/platform/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/app.h"
#include "platform/api/builder.h"
#include "platform/api/link_vouchers.h"
#include "platform/api/quitting.h"
#include "platform/gtk_content_rules.h"
#include "platform/gtk_owned_cookies.h"

namespace platform {

class GtkApp;

// One check item in one window's copy of the menu bar.
struct CheckItemRef {
  std::string submenu_id;
  std::string item_id;
  GtkCheckMenuItem* item = nullptr;
  gulong handler = 0;
};

struct AppWindow {
  std::string label;
  std::string process_group;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<CheckItemRef> checks;
  std::string page_url;               // the page the window was configured with
  bool page_requested = false;        // its page (or a navigation) was asked for
  bool loaded = false;                // a first load has finished
  std::vector<std::string> held_scripts;  // evaluated once that load finished
  gint64 last_crash_reload_us = 0;
  // Addresses the user clicked that the window may not show, with when: they
  // go to the system browser once the window refuses them.
  struct Click {
    std::string url;
    gint64 at_us = 0;
  };
  std::deque<Click> clicked_away;
  std::string shown_url;       // the top page last committed
  bool app_navigating = false;  // a load the app asked for has not committed yet
  std::string app_load_url;     // the last load the app asked for
  bool app_load_retried = false;
  bool app_load_started = false;  // WebKit started a load since the app asked
  guint app_load_watch = 0;       // the check that WebKit kept the app's load
  int app_load_idle_checks = 0;   // checks in a row that found nothing loading
  // Presses of keys and buttons in the window so far, and the count when the
  // browser was last opened for a page, with when. A key held down repeats
  // its press without a release between: one press.
  unsigned user_inputs = 0;
  std::set<guint16> keys_down;  // hardware key codes
  gint64 key_last_seen_us = 0;  // a key's last press, repeat or release
  bool browser_opened = false;
  unsigned browser_opened_inputs = 0;
  gint64 browser_opened_us = 0;
  // Plain links the user clicked, as the frames' link guard vouched for them.
  LinkVouchers link_vouchers;
};

class GtkApp final : public App {
 public:
  GtkApp(AppBuilder builder, AppContext context, bool automation, std::vector<std::string> argv);

  // App
  bool has_window(std::string_view label) override;
  support::Status show_window(std::string_view label) override;
  support::Status hide_window(std::string_view label) override;
  support::Status unminimize_window(std::string_view label) override;
  support::Status focus_window(std::string_view label) override;
  support::Status eval_script(std::string_view label, std::string script) override;
  support::Status set_cookie(std::string_view label, Cookie cookie) override;
  support::Status navigate(std::string_view label, std::string url) override;
  support::Status await_page_rules() override;
  void emit_all(std::string_view event, const support::Json& payload) override;
  void set_menu_check(std::string_view submenu_id, std::string_view item_id, bool checked) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  void run_on_main(std::function<void()> fn) override;
  void after_first_page(std::function<void()> work) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> resource_dir() override;

  // Main thread only from here on.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void init_web_context();               // schemes, data store, automation
  void build_menu();                     // calls the menu builder once
  void start();                          // updater hook, windows, setup hook
  AppWindow* find_window(std::string_view label);
  AppWindow* window_of_content(WebKitUserContentManager* content);

  const AppBuilder& builder() const { return builder_; }
  const AppContext& context() const { return context_; }
  const std::string& asset_token() const { return asset_token_; }

  // Menu, close and bridge events (called from GTK signal handlers).
  void on_menu_item(AppWindow* window, const std::string& submenu_id, const std::string& item_id,
                    GtkCheckMenuItem* check);
  bool on_close_requested(const std::string& label);  // true: keep the window
  void on_window_destroyed(const std::string& label);
  void on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_link_guard_message(WebKitUserContentManager* content, JSCValue* value);
  void on_cookie_stored();  // also when a save of the content rules is over
  // The content rules for the current harness origin are in the windows:
  // until then no window loads a page but the app's own.
  bool page_rules_in_place();
  void on_load_finished(AppWindow& window);
  // Loads a page the app asked for in the window (`again`: the one time it
  // is asked for once more), and watches that WebKit does not drop it.
  void load_app_page(AppWindow& window, const std::string& url, bool again = false);
  void on_web_process_terminated(AppWindow& window, WebKitWebProcessTerminationReason reason);
  WebKitWebView* main_view();

 private:
  void create_window(const WindowConfig& config);
  void build_unbuilt_windows();
  void request_page(AppWindow& window);
  void run_after_first_page();
  // Starts putting the rules for the current harness origin in place; that
  // origin, if there is one.
  std::optional<std::string> ensure_cookie_rules();
  GtkWidget* make_menu_bar(AppWindow& window);
  support::Status window_op(std::string_view label, std::function<void(AppWindow&)> op);
  void post(std::function<void()> fn);
  static gboolean drain_queue(gpointer self);
  void run_exit_events();

  AppBuilder builder_;
  AppContext context_;
  bool automation_;
  std::vector<std::string> argv_;
  std::thread::id main_thread_;
  std::string asset_token_;  // starts every library file's address this run
  std::string dialog_mark_;  // marks the top documents' dialogs this run

  WebKitWebContext* web_context_ = nullptr;
  MenuSpec menu_;
  std::vector<std::unique_ptr<AppWindow>> windows_;  // main thread only
  // Hidden windows whose views would share a web process with another: made
  // once the first visible page has loaded, or when first asked for (main
  // thread only). Their labels are known from the start.
  std::vector<WindowConfig> unbuilt_;

  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  int pending_cookies_ = 0;  // cookies and cookie rules still being stored
  std::unique_ptr<OwnedCookies> owned_cookies_;  // made with the first cookie
  // The content rules (cookies and top pages) for the harness origin.
  ContentRules rules_;
  // The newest navigation held for each window: one a later navigation of
  // its window replaced is never issued.
  std::vector<std::pair<std::string, std::function<void()>>> held_navigations_;
  // Work waiting for the first shown page to load (main thread only).
  bool first_page_done_ = false;
  std::vector<std::function<void()>> after_first_page_;
  bool exiting_ = false;
  // Every view was made without the loads WebKit makes outside the page
  // (gtk_page_features.cpp); after one that could not be, what stayed on,
  // and no page but the app's own is shown.
  std::optional<std::string> outside_load_on_;
};

// Shows the view's alert, confirm and prompt boxes as dialogs of `window`
// when its top document asked (behind `mark`), and its print dialog and
// pointer lock likewise; refuses the rest, and every other permission.
void connect_script_dialogs(WebKitWebView* view, GtkWidget* window, const std::string& mark);

// One header of a request WebKit is about to make; empty when it has none.
std::string request_header(WebKitURIRequest* request, const char* name);

// Saves the harness page's downloads and cancels every other.
void connect_downloads(WebKitWebContext* context, GtkApp* app);

// Service workers, Clear-Site-Data and private click measurement act
// outside the page, where the page rules do not reach: every view goes
// without them. What this WebKit could
// not switch off, as the start page names it; none when all is off.
[[nodiscard]] std::optional<std::string> switch_off_outside_loads(WebKitWebView* view);

// The network cache revalidates what it remembers outside the page: the
// context keeps none.
void keep_no_cache(WebKitWebContext* context);

// Removes the service worker registrations and the disk cache an earlier run
// or release stored.
void remove_stored_outside_loads(WebKitWebsiteDataManager* data);

// Takes the download items out of the view's context menus: WebKit fetches
// what they name outside the page, with whatever cookies the address has.
void connect_context_menu(WebKitWebView* view);

// Registers the page scheme and the PDF scheme on the web context.
void register_schemes(WebKitWebContext* context, GtkApp* app);

// Keeps the window on the pages it may show: refuses other top-level pages
// and new windows, window.open() included (a clicked address goes to the
// system browser instead, once for one press of the user's), lets no page
// take the window off the harness page, and refuses embedded pages in frames
// of any page but the framer origin's.
void connect_page_policy(GtkApp* app, AppWindow& window);

}  // namespace platform
