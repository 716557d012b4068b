#pragma once
// The local knowledge MCP server: JSON-RPC over single HTTP POSTs to
// "/mcp/{token}" on 127.0.0.1. The path token is its only credential, so it
// never reaches the log.
#include <string>

#include "knowledge_bridge/knowledge_tools.h"

namespace platform {
class App;
}

namespace knowledge_bridge {

// Serves the listener from one event loop; requests to the path go to a
// bounded number of serving threads. Waits out accept errors that pass and
// returns after one that cannot (the listener shut down), with one line on
// standard error.
void run_knowledge_listener(platform::App& app, int listener, std::string path);
void run_knowledge_listener(StoreOpener open_store, int listener, std::string path);

}  // namespace knowledge_bridge
