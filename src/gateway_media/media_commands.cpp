/*
 * Binds each media page command name to a handler that reads its named arguments and calls the
 * media functions with the App it is given. Also installs the account's sign-out hook.
 */
#include "gateway_media/media_commands.h"

#include "account/account_hooks.h"
#include "commands/command_registry.h"
#include "gateway_media/media_catalog.h"
#include "gateway_media/media_save.h"
#include "gateway_media/media_state.h"
#include "gateway_media/media_tasks.h"
#include "support/files.h"

namespace gateway_media {

void register_media_commands(commands::CommandRegistry& table) {
  using commands::CommandArgs;
  using support::Json;
  using support::Result;
  table.set_body("gateway_media_catalog",
                 [](platform::App& app, const CommandArgs&) { return media_catalog_command(app); });
  table.set_body("gateway_media_tasks", [](platform::App& app, const CommandArgs&) { return media_tasks_json(app); });
  // Arguments are read by their page-side names as text and passed in order, with projectId last.
  table.set_body("gateway_media_generate", [](platform::App& app, const CommandArgs& args) {
    return submit_media_generation(app, args.text("modelId"), args.text("taskType"), args.text("prompt"),
                                   args.text("projectId"));
  });
  table.set_body("gateway_media_query",
                 [](platform::App& app, const CommandArgs& args) { return query_task_command(app, args.text("id")); });
  table.set_body("gateway_media_pause", [](platform::App& app, const CommandArgs& args) {
    return pause_media_task(app, args.text("id"), args.boolean("paused"));
  });
  table.set_body("gateway_media_save", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    // index is read as an unsigned 64-bit value; the saved path goes back as a JSON string with
    // invalid UTF-8 replaced.
    auto path = TRY(save_media_result(app, args.text("id"), args.u64("index")));
    return Json(support::utf8_lossy(path));
  });
  // Emptying every cached wallet on sign-out keeps one account's balances from showing for the
  // next account.
  account::set_media_wallet_clear_hook([](platform::App& app) { media_state(app).clear_wallets(); });
}

}  // namespace gateway_media
