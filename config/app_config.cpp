/*
 * Assembles the program's fixed context: identity strings, the window list, the updater settings
 * and three callbacks from the grants and window-page code, which the platform consults later. The
 * callbacks are stored as functions, not as results, so any answer that depends on the harness
 * port is worked out at each call.
 */
#include "config/app_config.h"

#include "config/grants.h"
#include "config/updater.h"
#include "config/window_pages.h"

namespace config {

platform::AppContext build_app_context() {
  platform::AppContext ctx;
  ctx.product_name = "Tavo Rizo";
  ctx.version = "0.6.3";
  ctx.identifier = "com.tavowork.mac";
  ctx.package_name = "tavo-zeda";
  ctx.description = "Desktop home of the local agent harness";
  // Created in this order at start; only "main" is shown. Every window draws
  // with WebKit's default drawing.
  ctx.windows = {
      {.label = "main", .page = "index.html", .title = "Tavo Rizo",
       .width = 1280, .height = 820, .min_width = 900, .min_height = 600, .visible = true, .centered = true},
      {.label = "gateway-media", .page = "gateway-media/index.html", .title = "Tavo Gateway \u00b7 创作",
       .width = 1120, .height = 800, .min_width = 760, .min_height = 600, .visible = false, .centered = true,
       .process_group = "privileged"},
      {.label = "mcp-admin", .page = "mcp-admin/index.html", .title = "能力管理 \u00b7 Tavo Rizo",
       .width = 1120, .height = 760, .min_width = 720, .min_height = 560, .visible = false, .centered = true,
       .process_group = "privileged"},
  };
  ctx.updater = updater_settings();
  // Each command check runs at call time, so harness-origin grants match nothing until a harness
  // port is known.
  ctx.command_allowed = command_allowed;
  ctx.page_allowed = window_may_show;
  // Yields no origin before the harness is ready; after that, only that port's pages may frame the
  // embedded pages.
  ctx.framer_origin = harness_origin;
  return ctx;
}

}  // namespace config
