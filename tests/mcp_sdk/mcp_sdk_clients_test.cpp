// The official MCP client SDK against the local knowledge server and, through
// the relay, against a stateless fake of the remote MCP endpoint.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "knowledge/knowledge_fixture.h"
#include "knowledge/search.h"
#include "knowledge_bridge/knowledge_rpc.h"
#include "knowledge_bridge/knowledge_server.h"
#include "support/fake_handler_service.h"
#include "support/head_flooders.h"
#include "support/loopback.h"
#include "support/process.h"
#include "vyra_bridge/vyra_relay.h"

namespace {

using nlohmann::json;

constexpr const char* kPath = "/mcp/00112233445566778899aabbccddeeff";

// Runs the SDK client; its one output line, parsed.
json run_sdk_client(uint16_t port, const std::string& tool, const json& arguments) {
  auto run = support::run_and_capture(TAVO_NODE, {std::string(TAVO_MCP_SDK_DIR) + "/list_and_search.mjs",
                                                  fmt::format("http://127.0.0.1:{}{}", port, kPath), tool,
                                                  arguments.dump()});
  EXPECT_TRUE(run);
  if (!run) return nullptr;
  EXPECT_TRUE(WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0) << run->err;
  try {
    return json::parse(run->out);
  } catch (const json::exception&) {
    ADD_FAILURE() << run->out << run->err;
    return nullptr;
  }
}

class SdkClient : public knowledge::KnowledgeFolderTest {
 protected:
  void SetUp() override {
    knowledge::Catalog catalog;
    knowledge::KnowledgeLibrary library;
    library.id = "lib1";
    library.name = "笔记";
    catalog.libraries.push_back(library);
    for (int i = 0; i < 6; ++i)
      add_source(catalog, "s" + std::to_string(i), "lib1",
                 "检索增强生成 retrieval passage " + std::to_string(i) + std::string(i, '!') + " retrieval");
    ASSERT_TRUE(knowledge::save_catalog(store_, catalog));
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
  }
  void TearDown() override {
    ::shutdown(listener_, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    ::close(listener_);
  }
  knowledge_bridge::StoreOpener opener() {
    return [this]() -> support::Result<knowledge::KnowledgeStore> { return store_; };
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread serving_;
};

json expected_matches(const knowledge::KnowledgeStore& store, const std::string& query, size_t limit) {
  auto hits = knowledge::search_knowledge(store, std::nullopt, query, limit);
  EXPECT_TRUE(hits);
  json matches = json::array();
  for (const auto& h : *hits)
    matches.push_back({{"chunkId", h.chunkId}, {"content", h.text}, {"page", nullptr}, {"score", h.score},
                       {"section", nullptr}, {"sourceId", h.sourceId}, {"sourceName", h.sourceName}});
  return matches;
}

TEST_F(SdkClient, ListsToolsAndSearchesTheLocalServer) {
  serving_ = std::thread([this] { knowledge_bridge::run_knowledge_listener(opener(), listener_, kPath); });
  auto outcome = run_sdk_client(port_, "tavo_knowledge_search", {{"query", "retrieval"}, {"limit", 3}});
  ASSERT_TRUE(outcome.is_object());
  EXPECT_EQ(outcome["transportErrors"], json::array());
  EXPECT_EQ(outcome["server"]["name"], "tavo-work-local-knowledge");
  EXPECT_EQ(outcome["tools"], json::array({"tavo_knowledge_list", "tavo_knowledge_search"}));
  auto result = outcome["result"];
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  EXPECT_EQ(result["structuredContent"]["matches"], expected_matches(store_, "retrieval", 3));
}

// Two local programs keep the server's share, under a desktop session's
// descriptor limit, full of connections that sent half a head: every
// session of the SDK, whose requests come a moment after their connects,
// lists and searches all the same.
TEST_F(SdkClient, SessionsOutlastFloodsOfHalfSentHeads) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  serving_ = std::thread([this] { knowledge_bridge::run_knowledge_listener(opener(), listener_, kPath); });
  {
    testing_support::HeadFlooders flooders(HEAD_FLOODER_PATH, port_, 2);
    ASSERT_EQ(flooders.running(), 2u);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the share is full
    std::atomic<int> searched{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t)
      sessions.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto outcome = run_sdk_client(port_, "tavo_knowledge_search", {{"query", "retrieval"}, {"limit", 3}});
          if (outcome.is_object() && outcome["result"]["structuredContent"]["matches"].size() == 3) ++searched;
        }
      });
    for (auto& t : sessions) t.join();
    EXPECT_EQ(searched.load(), 40);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST_F(SdkClient, ReachesAStatelessRemoteEndpointThroughTheRelay) {
  // The remote MCP endpoint: the same stateless JSON-RPC over "/mcp/user",
  // only for the user's token.
  auto open = opener();
  testing_support::FakeHandlerService remote([open](const testing_support::FakeHandlerService::Request& r) {
    using Answer = testing_support::FakeHandlerService::Answer;
    if (r.header("authorization") != "Bearer user-token") return Answer{401, R"({"error":"unauthorized"})"};
    support::LoopbackRequest request{r.method, r.target, {}, r.body};
    auto answer = knowledge_bridge::answer_knowledge_request(open, "/mcp/user", request);
    return Answer{std::stoi(std::string(answer.status.substr(0, 3))), answer.body};
  });
  vyra_bridge::RelayUpstream upstream{[] { return support::Result<std::string>("user-token"); }, remote.origin()};
  serving_ = std::thread([this, upstream] { vyra_bridge::run_vyra_listener(upstream, listener_, kPath); });

  auto outcome = run_sdk_client(port_, "tavo_knowledge_search", {{"query", "retrieval"}});
  ASSERT_TRUE(outcome.is_object());
  EXPECT_EQ(outcome["tools"], json::array({"tavo_knowledge_list", "tavo_knowledge_search"}));
  EXPECT_EQ(outcome["result"]["structuredContent"]["matches"], expected_matches(store_, "retrieval", 5));
  // The client also tries a GET for an event stream; the relay refuses it
  // (a GET carries no Content-Length) and the client reports that beside
  // the calls. Nothing else may go wrong on the way.
  for (const auto& error : outcome["transportErrors"])
    EXPECT_NE(error.get<std::string>().find("SSE"), std::string::npos) << error;
  for (const auto& request : remote.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_FALSE(request.header("mcp-session-id"));
  }
}

}  // namespace
