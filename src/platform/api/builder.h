#pragma once
// What the shell hands the framework: the configured builder and the context.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/app.h"
#include "platform/api/invocation.h"
#include "support/result.h"

namespace platform {

struct MenuItemSpec {
  enum class Kind { Normal, Check, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Normal;
  std::string id;     // menu events carry it (Normal and Check items)
  std::string title;
  bool checked = false;
  bool enabled = true;
};

struct SubmenuSpec {
  std::string id;
  std::string title;
  std::vector<MenuItemSpec> items;
};

using MenuSpec = std::vector<SubmenuSpec>;

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  std::string label;
  Kind kind = Kind::Other;
  bool prevent_close = false;  // a handler sets it to cancel the close
};

enum class RunEvent { ExitRequested, Exit };

struct WindowConfig {
  std::string label;
  std::string page;  // embedded path, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool centered = true;
  // Windows naming the same group share one web process; a window without one
  // gets its own, so a page that holds other grants never shares its renderer.
  std::string process_group{};
};

struct UpdaterSettings {
  std::string endpoint;    // the release manifest address
  std::string public_key;  // base64 of the minisign public-key file
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<WindowConfig> windows;
  UpdaterSettings updater;
  // The grant check: may this window, showing this page, call this command?
  std::function<bool(std::string_view label, std::string_view page_url, std::string_view command)>
      command_allowed;
  // May this window show this address as its page? Unset: any address.
  std::function<bool(std::string_view label, std::string_view url)> page_allowed;
  // The one origin that may frame the embedded pages ("http://127.0.0.1:<port>");
  // none while there is none. Unset: none.
  std::function<std::optional<std::string>()> framer_origin;
};

struct AppBuilder {
  std::string invoke_key;  // 20 characters, Z85 of 16 random bytes
  std::function<void(App&)> updater_hook;
  // Returns false when no command matched ("Command {} not found").
  std::function<bool(Invocation)> dispatcher;
  std::function<support::Result<MenuSpec>(App&)> menu_builder;
  std::function<void(App&, std::string_view item_id)> menu_handler;
  std::function<void(App&, WindowEvent&)> window_handler;
  std::function<void(App&)> setup;
  std::function<void(App&, RunEvent)> run_handler;
};

// The scheme and host of the embedded page set.
inline constexpr std::string_view kPageScheme = "tavo";
inline constexpr std::string_view kPageOrigin = "tavo://localhost";

// True for an address of the embedded page set.
bool is_local_page_url(std::string_view url);

}  // namespace platform
