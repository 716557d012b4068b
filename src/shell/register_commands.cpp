/*
 * Fills the command table with the bodies of the shell, update, MCP and skill commands, then lets
 * the account, gateway and knowledge modules add their own. Each body receives the app and the
 * arguments the table has already read, and returns JSON or an error. A command that takes an
 * object argument also gets a record parser registered under that argument's name. The parser runs
 * the same parse function that the body calls again, so the table can reject a malformed record
 * before the body ever sees it.
 */
#include "shell/register_commands.h"

#include "account/account_commands.h"
#include "app_updates/commands.h"
#include "gateway_bridge/gateway_commands.h"
#include "knowledge/knowledge_commands.h"
#include "mcp_config/mcp_commands.h"
#include "mcp_config/mcp_server_input.h"
#include "commands/command_registry.h"
#include "shell/shell_commands.h"
#include "skill_config/skill_commands.h"

namespace shell {
namespace {

using support::Json;
using support::Result;
using commands::CommandArgs;

// Turns a plain status into a command answer: JSON null on success, and the error passed through
// unchanged on failure.
Result<Json> null_on_success(support::Status status) {
  if (!status) return std::unexpected(status.error());
  return Json(nullptr);
}

// Wraps a parse function that yields a value into a check that only reports pass or fail. The
// parsed value is dropped here, so the body has to parse the record again to use it.
template <typename Parse>
commands::RecordParser checks_with(Parse parse) {
  return [parse](const Json& value) -> support::Status {
    auto parsed = parse(value);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  };
}

}  // namespace

void register_builtin_commands() {
  auto& table = commands::command_registry();

  table.set_body("open_capability_manager", [](platform::App& app, const CommandArgs& args) {
    return null_on_success(open_capability_manager(app, args.optional_text("tab")));
  });
  table.set_body("open_gateway_media",
                 [](platform::App& app, const CommandArgs&) { return null_on_success(open_gateway_media(app)); });
  table.set_body("open_tavo_zeda_x",
                 [](platform::App& app, const CommandArgs&) { return null_on_success(open_tavo_zeda_x(app)); });
  table.set_body("skill_pick_import_path", [](platform::App& app, const CommandArgs&) -> Result<Json> {
    // TRY returns the error early. When no path is picked, the answer is JSON null instead of a
    // path string.
    auto picked = TRY(skill_pick_import_path(app));
    return picked ? Json(*picked) : Json(nullptr);
  });
  // The parser is keyed by the command name and the argument "report". The body below parses that
  // same object again to get the typed report.
  table.set_record_parser("ui_runtime_ready", "report", checks_with(parse_ui_runtime_report));
  table.set_body("ui_runtime_ready", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    auto report = TRY(parse_ui_runtime_report(args.object("report")));
    return null_on_success(ui_runtime_ready(app, report));
  });
  table.set_record_parser("capability_admin_ready", "report", checks_with(parse_capability_admin_report));
  table.set_body("capability_admin_ready", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    auto report = TRY(parse_capability_admin_report(args.object("report")));
    return null_on_success(capability_admin_ready(app, report));
  });
  table.set_body("update_check", [](platform::App& app, const CommandArgs&) { return app_updates::update_check(app); });
  table.set_body("update_install",
                 [](platform::App& app, const CommandArgs&) { return app_updates::update_install(app); });

  table.set_body("mcp_list", [](platform::App& app, const CommandArgs&) { return mcp_config::mcp_list(app); });
  // mcp_add and mcp_update share one parser, so both accept the same record shape.
  table.set_record_parser("mcp_add", "input", checks_with(mcp_config::parse_mcp_server_input));
  table.set_body("mcp_add", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    auto input = TRY(mcp_config::parse_mcp_server_input(args.object("input")));
    return mcp_config::mcp_add(app, input);
  });
  table.set_record_parser("mcp_update", "input", checks_with(mcp_config::parse_mcp_server_input));
  table.set_body("mcp_update", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    auto input = TRY(mcp_config::parse_mcp_server_input(args.object("input")));
    // The id comes as a separate text argument rather than inside the record.
    return mcp_config::mcp_update(app, args.text("id"), input);
  });
  table.set_body("mcp_remove",
                 [](platform::App& app, const CommandArgs& args) { return mcp_config::mcp_remove(app, args.text("id")); });

  table.set_body("skill_list", [](platform::App& app, const CommandArgs&) { return skill_config::skill_list(app); });
  table.set_body("skill_read",
                 [](platform::App& app, const CommandArgs& args) { return skill_config::skill_read(app, args.text("path")); });
  table.set_body("skill_save", [](platform::App& app, const CommandArgs& args) {
    return skill_config::skill_save(app, args.text("path"), args.text("content"));
  });
  table.set_body("skill_set_enabled", [](platform::App& app, const CommandArgs& args) {
    return skill_config::skill_set_enabled(app, args.text("path"), args.boolean("enabled"));
  });
  table.set_body("skill_remove", [](platform::App& app, const CommandArgs& args) {
    return skill_config::skill_remove(app, args.text("path"));
  });
  table.set_body("skill_import", [](platform::App& app, const CommandArgs& args) {
    return skill_config::skill_import(app, args.text("sourcePath"));
  });

  // These modules add their commands to the same table after the ones above.
  account::register_account_commands(table);
  gateway_bridge::register_gateway_commands(table);
  knowledge::register_knowledge_commands(table);
}

}  // namespace shell
