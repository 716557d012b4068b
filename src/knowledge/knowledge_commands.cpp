/*
 * Binds each knowledge command name to a handler that reads its named arguments, calls the
 * matching library, source, card, query or status function, and turns the result into JSON.
 * Failures from those functions pass straight through the reply helpers, so a failed call yields
 * its error rather than a partial reply.
 */
#include "knowledge/knowledge_commands.h"

#include "commands/command_registry.h"
#include "knowledge/file_chooser.h"
#include "knowledge/knowledge_cards.h"
#include "knowledge/knowledge_query.h"
#include "knowledge/libraries.h"
#include "knowledge/library_sources.h"
#include "knowledge/source_import.h"
#include "knowledge/source_operations.h"
#include "knowledge_ai/engine_status.h"
#include "knowledge_parsing/ocr_languages.h"

namespace knowledge {
namespace {

using commands::CommandArgs;
using support::Json;
using support::Result;

// Each reply helper unwraps its result with TRY, returning a failure early, and otherwise converts
// the value with the matching JSON writer.
Result<Json> libraries_reply(Result<std::vector<LibrarySummary>> libraries) {
  return library_summaries_json(TRY(std::move(libraries)));
}

Result<Json> sources_reply(Result<std::vector<KnowledgeSource>> sources) { return sources_json(TRY(std::move(sources))); }

Result<Json> cards_reply(Result<std::vector<KnowledgeCard>> cards) { return cards_json(TRY(std::move(cards))); }

Result<Json> text_reply(Result<std::string> text) { return Json(TRY(std::move(text))); }

}  // namespace

// Library create and delete, source reprocess and remove, and card generate and remove all answer
// with the refreshed list rather than the single changed item, so the caller can redraw from the
// reply.
void register_knowledge_commands(commands::CommandRegistry& table) {
  table.set_body("knowledge_library_list",
                 [](platform::App& app, const CommandArgs&) { return libraries_reply(list_libraries(app)); });
  table.set_body("knowledge_library_create", [](platform::App& app, const CommandArgs& args) {
    return libraries_reply(create_library(app, args.text("name"), args.text("description")));
  });
  table.set_body("knowledge_library_delete", [](platform::App& app, const CommandArgs& args) {
    return libraries_reply(delete_library(app, args.text("libraryId")));
  });

  // The file chooser needs no app state; the chosen paths are wrapped directly into the JSON
  // reply.
  table.set_body("knowledge_pick_files", [](platform::App&, const CommandArgs&) -> Result<Json> {
    auto paths = TRY(pick_source_files());
    return Json(paths);
  });
  table.set_body("knowledge_import", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    return import_result_json(TRY(import_sources(app, args.text("libraryId"), args.texts("paths"))));
  });

  table.set_body("knowledge_source_list", [](platform::App& app, const CommandArgs& args) {
    return sources_reply(list_library_sources(app, args.text("libraryId")));
  });
  table.set_body("knowledge_source_read", [](platform::App& app, const CommandArgs& args) {
    return text_reply(read_source_text(app, args.text("sourceId")));
  });
  table.set_body("knowledge_source_preview_path", [](platform::App& app, const CommandArgs& args) {
    return text_reply(source_preview_path(app, args.text("sourceId")));
  });
  table.set_body("knowledge_source_reprocess", [](platform::App& app, const CommandArgs& args) {
    // ocrProvider is the only argument read with optional_text; every other argument goes through
    // text or texts.
    return sources_reply(reprocess_source(app, args.text("sourceId"), args.optional_text("ocrProvider")));
  });
  table.set_body("knowledge_source_remove", [](platform::App& app, const CommandArgs& args) {
    return sources_reply(remove_source(app, args.text("sourceId")));
  });

  // Query and import build their JSON from their own result types rather than through one of the
  // shared list helpers.
  table.set_body("knowledge_query", [](platform::App& app, const CommandArgs& args) -> Result<Json> {
    return to_json(TRY(answer_knowledge_query(app, args.text("libraryId"), args.text("query"))));
  });
  table.set_body("knowledge_card_list", [](platform::App& app, const CommandArgs& args) {
    return cards_reply(list_library_cards(app, args.text("libraryId")));
  });
  table.set_body("knowledge_card_generate", [](platform::App& app, const CommandArgs& args) {
    return cards_reply(generate_knowledge_card(app, args.text("sourceId")));
  });
  table.set_body("knowledge_card_remove", [](platform::App& app, const CommandArgs& args) {
    return cards_reply(remove_knowledge_card(app, args.text("cardId")));
  });
  // The status probe is handed a callback for the Tesseract language check, so the probe decides
  // whether and when to run it.
  table.set_body("knowledge_ai_status", [](platform::App& app, const CommandArgs&) -> Result<Json> {
    return knowledge_ai::to_json(
        knowledge_ai::probe_knowledge_engines(app, [] { return knowledge_parsing::tesseract_languages_present(); }));
  });
}

}  // namespace knowledge
