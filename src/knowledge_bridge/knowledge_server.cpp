#include "knowledge_bridge/knowledge_server.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "knowledge/app_store.h"
#include "knowledge_bridge/knowledge_rpc.h"
#include "platform/api/app.h"
#include "support/console.h"
#include "support/loopback.h"
#include "support/loopback_exchange.h"

namespace knowledge_bridge {
namespace {

// The store of the application's knowledge folder, kept while the folder
// stays the same so searches reuse its parsed chunks.
StoreOpener app_store_opener(platform::App& app) {
  struct Shared {
    std::mutex mutex;
    std::optional<knowledge::KnowledgeStore> store;
  };
  auto shared = std::make_shared<Shared>();
  return [&app, shared]() -> support::Result<knowledge::KnowledgeStore> {
    auto root = TRY(knowledge::knowledge_root_dir(app));
    std::lock_guard lock(shared->mutex);
    if (!shared->store || shared->store->root() != root) shared->store.emplace(knowledge::app_store_at(root));
    return *shared->store;
  };
}

}  // namespace

void handle_knowledge_connection(const StoreOpener& open_store, const std::string& path, int socket) {
  auto request = support::read_loopback_request(socket, support::kKnowledgeMcpLimits);
  HttpAnswer answer = request ? answer_knowledge_request(open_store, path, *request) : knowledge_read_fault_answer();
  support::write_json_response(socket, answer.status, answer.body);
  support::close_loopback_connection(socket);
}

void run_knowledge_listener(StoreOpener open_store, int listener, std::string path) {
  for (;;) {
    auto connection = support::accept_loopback_connection(listener);
    if (!connection) {
      support::write_stderr_line(
          fmt::format("[knowledge] loopback MCP stopped: {}", support::os_error_text(connection.error())));
      return;
    }
    int socket = *connection;
    if (!support::serve_on_own_thread([open_store, path, socket] { handle_knowledge_connection(open_store, path, socket); })) {
      support::close_loopback_connection(socket);
      support::write_stderr_line("[knowledge] loopback MCP stopped: no thread for a connection");
      return;
    }
  }
}

void run_knowledge_listener(platform::App& app, int listener, std::string path) {
  run_knowledge_listener(app_store_opener(app), listener, std::move(path));
}

}  // namespace knowledge_bridge
