#pragma once
// The two tools the agent calls: the library list and the keyword search.
// Every value here is a generic JSON value: object keys in ascending order.
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge_bridge {

// Where the tools find the store; its error becomes the tool's error text.
using StoreOpener = std::function<support::Result<knowledge::KnowledgeStore>()>;

// The "tools" array of tools/list: the list tool, then the search tool.
const nlohmann::json& knowledge_tool_list();

// {content: [{type: "text", text: V indented}], structuredContent: V}
nlohmann::json tool_success_result(nlohmann::json value);
// {content: [{type: "text", text: T}], isError: true}
nlohmann::json tool_error_result(std::string_view text);

// Runs the named tool (none: no name) with its arguments; always a tool
// result, failures included.
nlohmann::json call_knowledge_tool(const StoreOpener& open_store, const std::string* name,
                                   const nlohmann::json& arguments);

}  // namespace knowledge_bridge
