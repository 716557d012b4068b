/*
 * Describes the agent's two tools and produces their MCP results. knowledge_tool_list gives their
 * descriptions, and call_knowledge_tool routes a call by name to the list or search handler. Each
 * handler opens the store through the StoreOpener, queries it and wraps the outcome with
 * tool_success_result or tool_error_result. A store failure, a query failure or an unknown name
 * therefore comes back as a tool result marked isError rather than as a protocol error.
 */
#include "knowledge_bridge/knowledge_tools.h"

#include <fmt/format.h>

#include "knowledge/libraries.h"
#include "knowledge/search.h"
#include "support/json_writer.h"

namespace knowledge_bridge {
namespace {

using nlohmann::json;

constexpr std::string_view kListTool = "tavo_knowledge_list";
constexpr std::string_view kSearchTool = "tavo_knowledge_search";
// Used when the arguments give no usable limit; the search schema also publishes it as the
// default.
constexpr uint64_t kDefaultLimit = 5;
constexpr std::string_view kCitationInstruction = "回答中请注明来源文件，并在有页码时标注页码。";

json build_tool_list() {
  json list_tool = {
      {"name", kListTool},
      {"description", "列出用户在 Tavo Rizo 本机创建的知识库及文件、卡片数量。需要先用它确认可用知识库。"},
      {"inputSchema", {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}},
  };
  // These bounds are told to the caller; search_tool itself only turns a negative or non-integer
  // limit into the default.
  json search_properties = {
      {"query", {{"type", "string"}, {"description", "要检索的问题或关键词，最多 300 字"}}},
      {"libraryId", {{"type", "string"}, {"description", "可选；限定到 tavo_knowledge_list 返回的知识库 ID"}}},
      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 8}, {"default", kDefaultLimit}}},
  };
  json search_tool = {
      {"name", kSearchTool},
      {"description",
       "在 Tavo Rizo 本机知识库中检索原文片段。回答用户关于其本地资料的问题时使用；结果含来源文件、页码或章节，"
       "回答必须引用这些来源。不会调用模型或上传原文。"},
      {"inputSchema",
       {{"type", "object"},
        {"properties", search_properties},
        {"required", json::array({"query"})},
        {"additionalProperties", false}}},
  };
  return json::array({list_tool, search_tool});
}

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }
json optional_number(const std::optional<uint64_t>& value) { return value ? json(*value) : json(nullptr); }

json list_tool(const StoreOpener& open_store) {
  auto store = open_store();
  if (!store) return tool_error_result(store.error());
  auto summaries = knowledge::list_libraries(*store);
  if (!summaries) return tool_error_result(summaries.error());
  return tool_success_result({{"libraries", knowledge::library_summaries_json(*summaries)}});
}

json search_tool(const StoreOpener& open_store, const json& arguments) {
  std::string query;
  std::optional<std::string> library_id;
  uint64_t limit = kDefaultLimit;
  // Arguments of the wrong type are ignored rather than refused: a missing or non-string query
  // stays empty, and arguments that are not an object leave every default in place.
  if (arguments.is_object()) {
    if (auto it = arguments.find("query"); it != arguments.end() && it->is_string()) query = it->get<std::string>();
    if (auto it = arguments.find("libraryId"); it != arguments.end() && it->is_string())
      library_id = it->get<std::string>();
    if (auto it = arguments.find("limit"); it != arguments.end()) {
      // A limit of -3 is an integer below zero and 2.5 is a float, so both fall through and the
      // limit stays 5.
      if (it->is_number_unsigned()) limit = it->get<uint64_t>();
      else if (it->is_number_integer() && it->get<int64_t>() >= 0) limit = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  // The store is opened on every call, after the arguments are read; the opener decides whether an
  // earlier store is reused.
  auto store = open_store();
  if (!store) return tool_error_result(store.error());
  auto hits = knowledge::search_knowledge(*store, library_id, query, static_cast<size_t>(limit));
  if (!hits) return tool_error_result(hits.error());
  json matches = json::array();
  for (auto& hit : *hits) {
    // The hits are not used after this loop, so their strings are moved into the answer.
    matches.push_back({
        {"sourceId", std::move(hit.sourceId)},
        {"sourceName", std::move(hit.sourceName)},
        {"chunkId", std::move(hit.chunkId)},
        {"content", std::move(hit.text)},
        {"page", optional_number(hit.page)},
        {"section", optional_text(hit.section)},
        {"score", hit.score},
    });
  }
  return tool_success_result({
      {"query", query},
      {"matchCount", hits->size()},
      {"matches", std::move(matches)},
      {"citationInstruction", kCitationInstruction},
  });
}

}  // namespace

// Built on first use and kept for the rest of the program; the language initialises a function
// static once, even with concurrent callers.
const json& knowledge_tool_list() {
  static const json tools = build_tool_list();
  return tools;
}

json tool_success_result(json value) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8; the text then falls back to "{}" while
    // structuredContent still carries the value.
    text = support::write_json(value, 2, json::error_handler_t::strict);
  } catch (const json::exception&) {
    text = "{}";
  }
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"structuredContent", std::move(value)}};
}

json tool_error_result(std::string_view text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

json call_knowledge_tool(const StoreOpener& open_store, const std::string* name, const json& arguments) {
  if (name && *name == kListTool) return list_tool(open_store);
  if (name && *name == kSearchTool) return search_tool(open_store, arguments);
  // A missing name gives the same message with an empty name after the colon.
  return tool_error_result(fmt::format("未知的 Tavo Rizo 知识库工具: {}", name ? *name : std::string()));
}

}  // namespace knowledge_bridge
