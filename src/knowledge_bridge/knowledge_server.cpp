#include "knowledge_bridge/knowledge_server.h"

#include <mutex>
#include <optional>

#include "knowledge/app_store.h"
#include "knowledge_bridge/knowledge_rpc.h"
#include "platform/api/app.h"
#include "support/loopback_server.h"
#include "support/loopback_exchange.h"

namespace knowledge_bridge {
namespace {

// Requests served at once; more wait their turn.
constexpr size_t kServingThreads = 64;
constexpr std::string_view kKnowledgeAnswerType = "application/json; charset=utf-8";

// The store of the application's knowledge folder, kept while the folder
// stays the same so searches reuse its parsed chunks.
StoreOpener app_store_opener(platform::App& app) {
  struct Shared {
    std::mutex mutex;
    std::optional<knowledge::KnowledgeStore> store;
  };
  auto shared = std::make_shared<Shared>();
  return [&app, shared]() -> support::Result<knowledge::KnowledgeStore> {
    // The folders are made with the store; a search needs no disk calls for them.
    auto data = app.app_data_dir();
    std::lock_guard lock(shared->mutex);
    if (shared->store && data && shared->store->root() == *data / "knowledge") return *shared->store;
    auto root = TRY(knowledge::knowledge_root_dir(app));
    if (!shared->store || shared->store->root() != root) shared->store.emplace(knowledge::app_store_at(root));
    return *shared->store;
  };
}

}  // namespace

void run_knowledge_listener(StoreOpener open_store, int listener, std::string path) {
  support::LoopbackService service;
  service.limits = &support::kKnowledgeMcpLimits;
  // The path is the token: no body is read before it and the caller are known.
  service.admits = [&path](const support::LoopbackRequest& head) {
    return head.target == path && !support::is_from_web_page(head);
  };
  service.refusal = [&](const support::Result<support::LoopbackRequest>& request) {
    // A refused head fails the path check first: the store is never opened.
    HttpAnswer answer = !request                            ? knowledge_read_fault_answer()
                        : support::is_from_web_page(*request) ? knowledge_foreign_caller_answer()
                                                              : answer_knowledge_request(open_store, path, *request);
    if (!request) answer.status = support::loopback_fault_status(support::kKnowledgeMcpLimits, request.error(), answer.status);
    return support::http_response_head(answer.status, kKnowledgeAnswerType, answer.body.size()) + answer.body;
  };
  service.serve = [&](int socket, support::LoopbackRequest& request) {
    HttpAnswer answer = answer_knowledge_request(open_store, path, request);
    support::write_json_response(socket, answer.status, answer.body);
  };
  service.serving_threads = kServingThreads;
  service.stop_prefix = "[knowledge] loopback MCP stopped";
  support::serve_loopback_listener(listener, service);
}

void run_knowledge_listener(platform::App& app, int listener, std::string path) {
  run_knowledge_listener(app_store_opener(app), listener, std::move(path));
}

}  // namespace knowledge_bridge
