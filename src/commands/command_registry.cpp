/*
 * Holds the table of page commands built from a fixed default list, and lets owning modules
 * install bodies and object-argument parsers into it. Each entry is a shared pointer to a
 * CommandSpec that is never changed once published: find hands out that pointer under a shared
 * lock, while set_body and set_record_parser build a modified copy and swap it into the slot under
 * the exclusive lock. reset rebuilds the list from scratch, dropping every installed body and
 * parser.
 */
#include "commands/command_registry.h"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace commands {
namespace {

// A job prefix with one {} slot, which await_command_job fills with the runtime's failure detail;
// the media commands below reuse it too.
constexpr std::string_view kKnowledgeJob = "知识库后台任务异常结束: {}";

// These helpers leave the record name and parser empty; only object() sets a record type name, and
// its parser stays empty until set_record_parser installs one.
ArgSpec text(std::string name) { return {std::move(name), ArgType::Text, {}, {}}; }
ArgSpec optional_text(std::string name) { return {std::move(name), ArgType::OptionalText, {}, {}}; }
ArgSpec boolean(std::string name) { return {std::move(name), ArgType::Boolean, {}, {}}; }
ArgSpec u64(std::string name) { return {std::move(name), ArgType::U64, {}, {}}; }
ArgSpec texts(std::string name) { return {std::move(name), ArgType::Texts, {}, {}}; }
ArgSpec object(std::string name, std::string record) { return {std::move(name), ArgType::Object, std::move(record), {}}; }

// The default body of every entry: it ignores the arguments and answers kNotAvailableText as the
// error.
support::Result<support::Json> not_available(platform::App&, const CommandArgs&) {
  return support::fail(std::string(kNotAvailableText));
}

// Sync and Runtime entries get an empty job prefix; Runtime entries also take no arguments.
CommandSpec sync(std::string name, std::vector<ArgSpec> args = {}) {
  return {std::move(name), CommandKind::Sync, std::move(args), {}, not_available};
}
CommandSpec job(std::string name, std::string_view prefix, std::vector<ArgSpec> args = {}) {
  return {std::move(name), CommandKind::Job, std::move(args), std::string(prefix), not_available};
}
CommandSpec runtime(std::string name) { return {std::move(name), CommandKind::Runtime, {}, {}, not_available}; }

// A fresh table on every call; within an entry the argument order is the reading order. Lookups
// return the first entry with a name, so each name should appear once.
std::vector<CommandSpec> default_table() {
  return {
      // desktop shell
      sync("open_capability_manager", {optional_text("tab")}),
      sync("open_gateway_media"),
      sync("open_tavo_zeda_x"),
      sync("skill_pick_import_path"),
      sync("ui_runtime_ready", {object("report", "UiRuntimeReport")}),
      sync("capability_admin_ready", {object("report", "CapabilityAdminReport")}),
      runtime("update_check"),
      runtime("update_install"),
      // harness capabilities
      sync("mcp_list"),
      sync("mcp_add", {object("input", "McpServerInput")}),
      sync("mcp_update", {text("id"), object("input", "McpServerInput")}),
      sync("mcp_remove", {text("id")}),
      job("skill_list", "技能扫描任务失败: {}"),
      job("skill_read", "技能读取任务失败: {}", {text("path")}),
      job("skill_save", "技能保存任务失败: {}", {text("path"), text("content")}),
      job("skill_set_enabled", "技能状态更新任务失败: {}", {text("path"), boolean("enabled")}),
      job("skill_remove", "技能删除任务失败: {}", {text("path")}),
      job("skill_import", "技能导入任务失败: {}", {text("sourcePath")}),
      // account and gateway session
      sync("account_status"),
      runtime("account_login"),
      sync("account_logout"),
      sync("account_open_console"),
      sync("gateway_status"),
      job("gateway_refresh_wallet", "Tavo Gateway 余额刷新任务异常结束: {}"),
      // knowledge base
      job("knowledge_library_list", kKnowledgeJob),
      job("knowledge_library_create", kKnowledgeJob, {text("name"), text("description")}),
      job("knowledge_library_delete", kKnowledgeJob, {text("libraryId")}),
      job("knowledge_pick_files", kKnowledgeJob),
      job("knowledge_source_list", kKnowledgeJob, {text("libraryId")}),
      job("knowledge_import", kKnowledgeJob, {text("libraryId"), texts("paths")}),
      job("knowledge_source_read", kKnowledgeJob, {text("sourceId")}),
      job("knowledge_source_preview_path", kKnowledgeJob, {text("sourceId")}),
      job("knowledge_source_reprocess", kKnowledgeJob, {text("sourceId"), optional_text("ocrProvider")}),
      job("knowledge_source_remove", kKnowledgeJob, {text("sourceId")}),
      job("knowledge_query", kKnowledgeJob, {text("libraryId"), text("query")}),
      job("knowledge_vyra_spaces", "Vyra 知识库任务异常结束: {}"),
      job("knowledge_vyra_pages", "Vyra 页面列表任务异常结束: {}", {text("spaceId")}),
      job("knowledge_vyra_page", "Vyra 页面任务异常结束: {}", {text("pageId")}),
      job("knowledge_vyra_search", "Vyra 搜索任务异常结束: {}", {text("query"), optional_text("spaceId")}),
      // knowledge processing
      job("knowledge_card_list", kKnowledgeJob, {text("libraryId")}),
      job("knowledge_card_generate", kKnowledgeJob, {text("sourceId")}),
      job("knowledge_card_remove", kKnowledgeJob, {text("cardId")}),
      job("knowledge_ai_status", "知识引擎检查任务异常结束: {}"),
      job("knowledge_ai_settings_save", kKnowledgeJob, {object("settings", "KnowledgeAiSettings")}),
      job("knowledge_ocr_install", "OCR 安装任务异常结束: {}"),
      // media generation: the knowledge-base prefix, there is no media one
      job("gateway_media_catalog", kKnowledgeJob),
      job("gateway_media_tasks", kKnowledgeJob),
      job("gateway_media_generate", kKnowledgeJob,
          {text("modelId"), text("taskType"), text("prompt"), text("projectId")}),
      job("gateway_media_query", kKnowledgeJob, {text("id")}),
      job("gateway_media_pause", kKnowledgeJob, {text("id"), boolean("paused")}),
      job("gateway_media_save", kKnowledgeJob, {text("id"), u64("index")}),
  };
}

}  // namespace

CommandRegistry::CommandRegistry() { reset(); }

// The new list is built before the lock is taken, so readers wait only for the swap; tasks holding
// old entries keep them alive through their shared pointers.
void CommandRegistry::reset() {
  std::vector<std::shared_ptr<const CommandSpec>> specs;
  for (auto& spec : default_table()) specs.push_back(std::make_shared<const CommandSpec>(std::move(spec)));
  std::unique_lock lock(mutex_);
  specs_ = std::move(specs);
}

// Exact, case-sensitive match by linear scan.
std::shared_ptr<const CommandSpec> CommandRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& spec : specs_)
    if (spec->name == name) return spec;
  return nullptr;
}

// A snapshot in table order; later changes do not affect the returned copy.
std::vector<std::string> CommandRegistry::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& spec : specs_) out.push_back(spec->name);
  return out;
}

// The caller must hold mutex_ exclusively. A reference to the slot itself is returned, so
// assigning to it replaces the table entry.
std::shared_ptr<const CommandSpec>& CommandRegistry::slot(std::string_view name) {
  for (auto& spec : specs_)
    if (spec->name == name) return spec;
  throw std::out_of_range(fmt::format("no command {}", name));
}

// An entry is never changed in place: a task that already holds it keeps the
// body it started with.
void CommandRegistry::set_body(std::string_view name, CommandBody body) {
  std::unique_lock lock(mutex_);
  auto& current = slot(name);
  // Copy-on-write: the new spec starts as a full copy of the current one, and only its body
  // differs.
  auto next = std::make_shared<CommandSpec>(*current);
  next->body = std::move(body);
  current = std::move(next);
}

// Only an argument with this name that is also of type Object qualifies; a Text argument of the
// same name is skipped, and without a match the call throws.
void CommandRegistry::set_record_parser(std::string_view name, std::string_view arg, RecordParser parser) {
  std::unique_lock lock(mutex_);
  auto& current = slot(name);
  auto next = std::make_shared<CommandSpec>(*current);
  for (auto& spec : next->args) {
    if (spec.name == arg && spec.type == ArgType::Object) {
      spec.parser = std::move(parser);
      // The slot is replaced only once a match is found; when the loop ends without one, the copy
      // is discarded and the table is left as it was.
      current = std::move(next);
      return;
    }
  }
  throw std::out_of_range(fmt::format("command {} has no object argument {}", name, arg));
}

// A function-local static, built on first call with thread-safe initialisation and destroyed at
// exit.
CommandRegistry& command_registry() {
  static CommandRegistry registry;
  return registry;
}

}  // namespace commands
