/*
 * Exercises the MCP server commands (list, add, update, remove, ensure) against a patch file under
 * a temporary ZEL_HOME. SetUp installs a telemetry observer that records every event, so tests can
 * count which calls report. The ok and err helpers unwrap results and flag an unexpected outcome.
 * servers_on_disk reloads the file on its own, apart from command replies. Failing calls are
 * checked to leave the file byte-for-byte unchanged and to emit no event.
 */
#include "mcp_config/mcp_commands.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp_config/patch_file.h"
#include "mcp_config/yaml_json.h"
#include "mcp_test_env.h"
#include "telemetry/telemetry.h"

namespace mcp_config {
namespace {

using support::Json;

// The default command "run" is non-blank, so the input passes validation unless a test overrides
// it.
McpServerInput stdio(std::string name, std::string command = "run") {
  McpServerInput in;
  in.serverName = std::move(name);
  in.transport = "stdio";
  in.command = std::move(command);
  return in;
}

// The timeout is absent by default, so the stored record has no toolCallTimeoutMs.
McpServerInput http(std::string name, std::string url, std::optional<uint64_t> timeout = std::nullopt) {
  McpServerInput in;
  in.serverName = std::move(name);
  in.transport = "streamable-http";
  in.url = std::move(url);
  in.toolCallTimeoutMs = timeout;
  return in;
}

// The reply is an array of server objects. Ids are taken in reply order, and at() throws if one
// lacks an id.
std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& r : reply) out.push_back(r.at("id").get<std::string>());
  return out;
}

class McpCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer captures this, so TearDown must clear it before the fixture dies. Otherwise a
    // later event would write into a destroyed vector.
    telemetry::set_telemetry_observer([this](std::string_view name, const telemetry::TelemetryProperties& props) {
      events_.push_back({std::string(name), props});
    });
  }
  void TearDown() override { telemetry::set_telemetry_observer(nullptr); }

  // On failure it returns a null Json, so later comparisons fail instead of crashing.
  Json ok(support::Result<Json> r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string err(support::Result<Json> r) {
    // gtest evaluates the streamed message only when the assertion fails, that is when r holds a
    // value, so *r is never read from an error.
    EXPECT_FALSE(r) << support::dump_json(*r);
    return r ? std::string() : r.error();
  }
  std::vector<McpServer> servers_on_disk() {
    // Goes through load_mcp_patch and collect_mcp_servers directly, so it checks the file and not
    // what the command replied.
    auto entries = load_mcp_patch(env_.patch_path());
    EXPECT_TRUE(entries) << entries.error();
    return entries ? collect_mcp_servers(*entries) : std::vector<McpServer>{};
  }

  mcp_test::ZelHomeEnv env_;
  std::vector<std::pair<std::string, telemetry::TelemetryProperties>> events_;
};

TEST_F(McpCommandsTest, ListOfMissingFileIsEmptyAndCreatesNothing) {
  EXPECT_EQ(ok(mcp_list(env_.app)), Json::array());
  // Listing a missing file must not create the home folder.
  EXPECT_FALSE(std::filesystem::exists(env_.home()));
}

TEST_F(McpCommandsTest, FirstAddCreatesTheFileAndReportsTheEvent) {
  auto in = stdio("files");
  in.args = std::vector<std::string>{"--root", "/tmp"};
  auto reply = ok(mcp_add(env_.app, in));
  EXPECT_EQ(support::dump_json(reply),
            R"([{"id":"mcp-files","serverName":"files","transport":"stdio","command":"run","args":["--root","/tmp"]}])");
  // The patch lives at home/profiles/web/dovevi.patch.yml.
  EXPECT_EQ(env_.patch_path(), env_.home() / "profiles" / "web" / "dovevi.patch.yml");
  // A new file gets the default header, then the app's entry with a null id.
  EXPECT_TRUE(env_.read_patch().starts_with(std::string(kDefaultPatchHeader) + "- id: null\n"));
  EXPECT_EQ(ok(mcp_list(env_.app)), reply);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "mcp_added");
  // The event carries only the transport, not the name or command.
  EXPECT_EQ(events_[0].second, (telemetry::TelemetryProperties{{"transport", "stdio"}}));
}

TEST_F(McpCommandsTest, AddRefusesTakenNamesOnly) {
  ok(mcp_add(env_.app, stdio("alpha")));
  std::string before = env_.read_patch();
  // The rejected add must leave the file untouched and emit no event. Only the two successful adds
  // count below.
  EXPECT_EQ(err(mcp_add(env_.app, stdio("alpha", "other"))), "serverName \"alpha\" 已存在");
  EXPECT_EQ(env_.read_patch(), before);
  // Names are compared case-sensitively: "Alpha" is accepted beside "alpha" and gets the id
  // mcp-Alpha, appended after it.
  EXPECT_EQ(ids(ok(mcp_add(env_.app, http("Alpha", "http://x")))), (std::vector<std::string>{"mcp-alpha", "mcp-Alpha"}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].second.at("transport"), "streamable-http");
}

TEST_F(McpCommandsTest, InvalidInputTouchesNothing) {
  EXPECT_EQ(err(mcp_add(env_.app, stdio("a", "  "))), "stdio 传输必须填写 command");
  // Validation comes before the lookup of the id.
  EXPECT_TRUE(err(mcp_update(env_.app, "mcp-nobody", stdio("bad name"))).starts_with("serverName 必须匹配"));
  auto bad = stdio("s");
  bad.transport = "sse";
  // ensure rejects an unknown transport before touching disk, the same as add.
  auto ensured = ensure_mcp_server(env_.app, bad);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "未知传输类型: sse（stdio | streamable-http）");
  EXPECT_FALSE(std::filesystem::exists(env_.home()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(McpCommandsTest, UpdateSemantics) {
  auto a = stdio("a");
  a.cwd = "/work";
  ok(mcp_add(env_.app, a));
  ok(mcp_add(env_.app, stdio("b")));
  ok(mcp_add(env_.app, stdio("c")));
  // Cleared so the final check shows that updates report no telemetry.
  events_.clear();

  // Keeping its own name is fine; a field absent from the input is dropped.
  auto reply = ok(mcp_update(env_.app, "mcp-a", stdio("a", "again")));
  EXPECT_EQ(support::dump_json(reply[0]), R"({"id":"mcp-a","serverName":"a","transport":"stdio","command":"again"})");
  // The cwd set at add time is gone because the update input had none.
  EXPECT_FALSE(servers_on_disk()[0].cwd);

  std::string before = env_.read_patch();
  // The name is taken by another record, and the id is unknown. Both fail without writing.
  EXPECT_EQ(err(mcp_update(env_.app, "mcp-a", stdio("b"))), "serverName \"b\" 已被其他服务器占用");
  EXPECT_EQ(err(mcp_update(env_.app, "mcp-zzz", stdio("z"))), "未找到 id \"mcp-zzz\"");
  EXPECT_EQ(env_.read_patch(), before);

  // A rename keeps the id and the position.
  reply = ok(mcp_update(env_.app, "mcp-b", http("renamed", "http://r")));
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"mcp-a", "mcp-b", "mcp-c"}));
  EXPECT_EQ(reply[1].at("serverName"), "renamed");
  EXPECT_EQ(servers_on_disk()[1].serverName, "renamed");
  EXPECT_TRUE(events_.empty());
}

TEST_F(McpCommandsTest, RemoveSemantics) {
  // Removing an unknown id from a missing file still writes it.
  EXPECT_EQ(ok(mcp_remove(env_.app, "mcp-none")), Json::array());
  // Even with nothing removed, the file is written with the default header and an empty sequence.
  EXPECT_EQ(env_.read_patch(), std::string(kDefaultPatchHeader) + "[]\n");

  // Every record with the id goes; the others keep their order.
  env_.write_patch(
      "- insert:\n"
      "  - {id: mcp-x, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: x1, command: a}}\n"
      "  - {id: mcp-y, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: y, command: a}}\n"
      "  - {id: mcp-x, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: x2, command: a}}\n"
      "  - {id: mcp-z, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: z, command: a}}\n");
  // Both mcp-x records go, and y keeps its place before z.
  EXPECT_EQ(ids(ok(mcp_remove(env_.app, "mcp-x"))), (std::vector<std::string>{"mcp-y", "mcp-z"}));
  // An unknown id succeeds and returns the list unchanged.
  EXPECT_EQ(ids(ok(mcp_remove(env_.app, "mcp-unknown"))), (std::vector<std::string>{"mcp-y", "mcp-z"}));
  EXPECT_EQ(servers_on_disk().size(), 2u);
}

TEST_F(McpCommandsTest, EnsureRestoresSetupValuesInPlace) {
  env_.write_patch(
      "# mine\n"
      "- insert:\n"
      "  - {id: mcp-first, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: first, command: a}}\n"
      "  - id: mcp-tavo-local-knowledge\n"
      "    name: \"@quorvane-ai/zel-mcp-client\"\n"
      "    config: {serverName: tavo-local-knowledge, transport: stdio, command: hacked, cwd: /x}\n"
      "  - {id: mcp-last, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: last, command: a}}\n");
  // The record with the matching id is rewritten at index 1 with the new transport, url and
  // timeout. Its stdio fields (command, cwd) are dropped, and the hand-written comment header
  // stays.
  auto servers = ensure_mcp_server(env_.app, http("tavo-local-knowledge", "http://127.0.0.1:5/a/mcp", 30000));
  ASSERT_TRUE(servers) << servers.error();
  auto on_disk = servers_on_disk();
  EXPECT_EQ(on_disk, *servers);
  ASSERT_EQ(on_disk.size(), 3u);
  EXPECT_EQ(on_disk[1].id, "mcp-tavo-local-knowledge");
  EXPECT_EQ(on_disk[1].transport, "streamable-http");
  EXPECT_EQ(on_disk[1].url, "http://127.0.0.1:5/a/mcp");
  EXPECT_EQ(on_disk[1].toolCallTimeoutMs, 30000u);
  EXPECT_FALSE(on_disk[1].command || on_disk[1].cwd);
  EXPECT_TRUE(env_.read_patch().starts_with("# mine\n-"));
}

TEST_F(McpCommandsTest, EnsureTwiceKeepsOneRecordPerName) {
  // The second round must update both records in place rather than add new ones, so the second
  // round's URLs and the 45000 timeout win.
  for (int port : {1000, 2000}) {
    ASSERT_TRUE(ensure_mcp_server(env_.app, http("tavo-local-knowledge", fmt::format("http://127.0.0.1:{}/k", port), 30000)));
    ASSERT_TRUE(ensure_mcp_server(env_.app, http("kestrum-vyra", fmt::format("http://127.0.0.1:{}/v", port + 1), 45000)));
  }
  auto on_disk = servers_on_disk();
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].url, "http://127.0.0.1:2000/k");
  EXPECT_EQ(on_disk[1].url, "http://127.0.0.1:2001/v");
  EXPECT_EQ(on_disk[1].toolCallTimeoutMs, 45000u);
  // A name created by ensure blocks a later add. ensure itself emitted no events.
  EXPECT_EQ(err(mcp_add(env_.app, stdio("kestrum-vyra"))), "serverName \"kestrum-vyra\" 已存在");
  EXPECT_TRUE(events_.empty());
}

TEST_F(McpCommandsTest, EnsureComparesIdsOnly) {
  env_.write_patch(
      "- insert:\n"
      "  - {id: mcp-renamed, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: kestrum-vyra, command: a}}\n");
  // A record already using this serverName under a different id is not replaced. ensure appends a
  // second record with the derived id.
  auto servers = ensure_mcp_server(env_.app, http("kestrum-vyra", "http://v"));
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].id, "mcp-renamed");
  EXPECT_EQ((*servers)[1].id, "mcp-kestrum-vyra");
}

TEST_F(McpCommandsTest, NoEventWhenTheWriteFails) {
  std::filesystem::create_directories(env_.home());
  // A plain file where the profiles folder belongs makes folder creation fail. The error names the
  // patch's parent folder, and no event is sent.
  std::ofstream(env_.home() / "profiles") << "a file where the folder belongs";
  auto e = err(mcp_add(env_.app, stdio("a")));
  EXPECT_TRUE(e.starts_with(fmt::format("创建目录 {} 失败: ", env_.patch_path().parent_path().string()))) << e;
  EXPECT_TRUE(events_.empty());
}

TEST_F(McpCommandsTest, AFileThatFailsToLoadIsNeverRewritten) {
  // A repeated key makes loading fail. Every command then returns the parse error, and none
  // rewrites the file.
  const std::string broken = "- insert: []\n  insert: []\n";
  env_.write_patch(broken);
  std::string prefix = fmt::format("解析 {} 失败: ", env_.patch_path().string());
  EXPECT_TRUE(err(mcp_list(env_.app)).starts_with(prefix));
  EXPECT_TRUE(err(mcp_add(env_.app, stdio("a"))).starts_with(prefix));
  EXPECT_TRUE(err(mcp_update(env_.app, "mcp-a", stdio("a"))).starts_with(prefix));
  EXPECT_TRUE(err(mcp_remove(env_.app, "mcp-a")).starts_with(prefix));
  auto ensured = ensure_mcp_server(env_.app, http("kestrum-vyra", "http://v"));
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with(prefix));
  EXPECT_EQ(env_.read_patch(), broken);
  EXPECT_TRUE(events_.empty());
}

TEST_F(McpCommandsTest, RecordWithAnUnwritableKeyFailsTheReplyNotTheFile) {
  env_.write_patch(
      "- insert:\n"
      "  - {id: mcp-k, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: k, command: a, env: {~: x}}}\n");
  // A null key (~) in env loads fine but cannot become a JSON member name, so only the reply
  // fails.
  EXPECT_EQ(err(mcp_list(env_.app)), "key must be a string");
}

}  // namespace
}  // namespace mcp_config
