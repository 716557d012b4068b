#include "knowledge_bridge/knowledge_server.h"

#include <mutex>
#include <optional>

#include "knowledge/app_store.h"
#include "knowledge_bridge/knowledge_rpc.h"
#include "platform/api/app.h"
#include "support/loopback.h"
#include "support/loopback_exchange.h"

namespace knowledge_bridge {
namespace {

constexpr size_t kConnectionsAtOnce = 64;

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
  // The path is the token: no body is read before it and the caller are known.
  auto request = support::read_loopback_request(socket, support::kKnowledgeMcpLimits,
                                                [&](const support::LoopbackRequest& head) {
                                                  return head.target == path && !support::is_from_web_page(head);
                                                });
  HttpAnswer answer = !request                            ? knowledge_read_fault_answer()
                      : support::is_from_web_page(*request) ? knowledge_foreign_caller_answer()
                                                            : answer_knowledge_request(open_store, path, *request);
  support::write_json_response(socket, answer.status, answer.body);
  support::close_loopback_connection(socket);
}

void run_knowledge_listener(StoreOpener open_store, int listener, std::string path) {
  support::serve_loopback_listener(
      listener, kConnectionsAtOnce, [&](int socket) { handle_knowledge_connection(open_store, path, socket); },
      "[knowledge] loopback MCP stopped");
}

void run_knowledge_listener(platform::App& app, int listener, std::string path) {
  run_knowledge_listener(app_store_opener(app), listener, std::move(path));
}

}  // namespace knowledge_bridge
