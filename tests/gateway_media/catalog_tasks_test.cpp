/*
 * Tests the media catalog, submission, task-query and pause commands against the fake gateway
 * provided by MediaFixture. The constructor queues answers for the catalog GET, the wallet GET,
 * the submission POST and the query POST. The catalog GET and the submission POST share one path,
 * so submissions are counted by subtracting GETs. Effects are observed through each account's
 * stored task records, the wallet cache in state(), and the requests the fake gateway records.
 * Concurrency tests hold a request so that a second call lands while the first is still in flight.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/account_commands.h"
#include "account/account_hooks.h"
#include "commands/command_registry.h"
#include "gateway_media/media_catalog.h"
#include "gateway_media/media_commands.h"
#include "gateway_media/media_client.h"
#include "gateway_media/media_fixture.h"
#include "gateway_media/media_tasks.h"

namespace {

using gateway_media::Task;
using support::Json;

// One channel holds a chat model and an image model. The image model's negative settlement price
// must come through unchanged. The wallet here (900) is what the catalog caches, while the
// separate wallet GET answers 800.
const char* kCatalog = R"({"data":[{"name":"Studio","models":[
  {"id":"chat-1","display_name":"Chat","task_type":"chat"},
  {"id":"img-1","display_name":"Image One","task_type":"image_generation","test_supported":true,
   "billing_unit":"image","media_settlement_usd_micros_per_unit":-40000}]}],
  "project_id":"p-1","project_name":"Team","wallet":{"available_usd_micros":900,"currency":"USD"}})";

// Wraps the fixture's receipt, project p-1 and the given task status in an answer with a request
// id.
std::string receipt_answer(const std::string& status) {
  return Json{{"request_id", "g-1"},
              {"data", {{"task_receipt", media_testing::kReceipt}, {"project_id", "p-1"}, {"task_status", status}}}}
      .dump();
}

class CatalogTasksTest : public media_testing::MediaFixture {
 protected:
  CatalogTasksTest() {
    gateway_.answer("GET", "/gateway/v1/model-tests", {200, kCatalog, {}});
    gateway_.answer("GET", "/gateway/v1/wallet", {200, R"({"available_usd_micros":800,"currency":"USD"})", {}});
    gateway_.answer("POST", "/gateway/v1/model-tests", {200, receipt_answer("queued"), {{"X-Request-ID", "h-1"}}});
    gateway_.answer("POST", "/gateway/v1/model-tests/query", {200, receipt_answer("running"), {}});
  }

  support::Result<Json> generate(const std::string& prompt = "a cat", const std::string& model = "img-1",
                                 const std::string& type = "image_generation", const std::string& project = "p-1") {
    return gateway_media::submit_media_generation(app_, model, type, prompt, project);
  }
  // Requests to this path include the catalog GETs, which are subtracted to count only submission
  // POSTs.
  size_t posts() { return gateway_.requests("/gateway/v1/model-tests").size() - catalog_gets(); }
  size_t catalog_gets() {
    size_t n = 0;
    for (const auto& r : gateway_.requests("/gateway/v1/model-tests")) n += r.method == "GET";
    return n;
  }
};

// The chat model's missing members are filled in: an empty billing unit, null prices and
// test_supported false. Its dump shows the keys in alphabetical order, and "catalog" sorts before
// "session_key" at the top level. The catalog's wallet is cached under the scope and project key.
TEST_F(CatalogTasksTest, CatalogAnswerFillsDefaultsSortsKeysAndCachesTheWallet) {
  auto answer = gateway_media::media_catalog_command(app_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("session_key"), gateway_media::media_session_key(scope()));
  auto chat = answer->at("catalog").at("data")[0].at("models")[0];
  EXPECT_EQ(chat.dump(),
            R"({"billing_unit":"","display_name":"Chat","id":"chat-1","input_usd_micros_per_million_tokens":null,)"
            R"("media_settlement_usd_micros_per_unit":null,"output_usd_micros_per_million_tokens":null,)"
            R"("task_type":"chat","test_supported":false})");
  EXPECT_EQ(answer->at("catalog").at("data")[0].at("models")[1].at("media_settlement_usd_micros_per_unit"), -40000);
  EXPECT_EQ(answer->begin().key(), "catalog");
  EXPECT_EQ(state().wallet_cache.at(gateway_media::wallet_key(scope(), "p-1")), (gateway_media::Wallet{900, "USD"}));
}

// Fractional, string or out-of-range prices (9223372036854775808 is one past the largest signed
// 64-bit value), a null or missing wallet, a top-level array, a channel without models, and a
// repeated key at any level all give the generic format error. An empty project id gets its own
// error. No failure fills the wallet cache.
TEST_F(CatalogTasksTest, CatalogStrictness) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Splices one member into the model object. Passing "id" makes that key appear twice.
  auto model_with = [](const std::string& member) {
    return R"({"data":[{"name":"S","models":[{"id":"m","display_name":"M",)" + member +
           R"(}]}],"project_id":"p-1","project_name":"","wallet":{"available_usd_micros":1}})";
  };
  const Case cases[] = {
      {"fractional price", model_with(R"("input_usd_micros_per_million_tokens":1.5)"), "媒体目录格式不完整"},
      {"string price", model_with(R"("media_settlement_usd_micros_per_unit":"3")"), "媒体目录格式不完整"},
      {"price over i64", model_with(R"("output_usd_micros_per_million_tokens":9223372036854775808)"),
       "媒体目录格式不完整"},
      {"wallet null", R"({"data":[],"project_id":"p-1","project_name":"","wallet":null})", "媒体目录格式不完整"},
      {"wallet missing", R"({"data":[],"project_id":"p-1","project_name":""})", "媒体目录格式不完整"},
      {"array", "[]", "媒体目录格式不完整"},
      {"channel without models", R"({"data":[{"name":"S"}],"project_id":"p","project_name":"","wallet":{"available_usd_micros":1}})",
       "媒体目录格式不完整"},
      {"empty project", R"({"data":[],"project_id":"","project_name":"","wallet":{"available_usd_micros":1}})",
       "网关未返回实际扣费项目"},
      {"project twice", R"({"project_id":"p-1","project_id":"p-2","data":[],"project_name":"","wallet":{"available_usd_micros":1}})",
       "媒体目录格式不完整"},
      {"model member twice", model_with(R"("id":"m2")"), "媒体目录格式不完整"},
      {"wallet member twice", R"({"data":[],"project_id":"p-1","project_name":"","wallet":{"available_usd_micros":1,"available_usd_micros":2}})",
       "媒体目录格式不完整"},
  };
  for (const auto& c : cases) {
    gateway_.answer("GET", "/gateway/v1/model-tests", {200, c.body, {}});
    auto answer = gateway_media::media_catalog_command(app_);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_TRUE(state().wallet_cache.empty()) << c.name;
  }
  // The 401 error text includes the X-Request-ID value from the answer.
  gateway_.answer("GET", "/gateway/v1/model-tests", {401, "{}", {{"X-Request-ID", "z"}}});
  EXPECT_EQ(gateway_media::media_catalog_command(app_).error(), "登录已失效，请重新登录（gateway_error；请求 ID：z）");
}

// The stored record starts queued, keeps the receipt and the response's request id, gets a
// 36-character id and a "channel / display" label, and sends that id as client_request_id. The
// listed form leaves the receipt out. Its wallet is the 800 from the wallet GET, not the catalog's
// 900.
TEST_F(CatalogTasksTest, SubmissionIsStoredSentAndListedWithoutItsReceipt) {
  auto reply = generate();
  ASSERT_TRUE(reply) << reply.error();
  auto tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "queued");
  EXPECT_EQ(tasks[0].receipt, media_testing::kReceipt);
  EXPECT_EQ(tasks[0].model_label, "Studio / Image One");
  EXPECT_EQ(tasks[0].id.size(), 36u);
  EXPECT_EQ(tasks[0].http_request_id, "h-1");
  auto listed = reply->at("tasks")[0];
  EXPECT_FALSE(listed.contains("receipt"));
  EXPECT_EQ(listed.at("can_query"), true);
  EXPECT_EQ(listed.at("needs_query"), true);
  EXPECT_EQ(listed.at("wallet"), Json({{"available_usd_micros", 800}, {"currency", "USD"}}));
  EXPECT_EQ(reply->at("session_key"), gateway_media::media_session_key(scope()));
  auto sent = Json::parse(gateway_.requests("/gateway/v1/model-tests").back().body);
  EXPECT_EQ(sent.at("client_request_id"), tasks[0].id);
}

// Every refusal happens before any POST and before a record is stored. The rejected inputs are: a
// whitespace-only prompt, 8001 characters, a project other than the catalog's p-1, a chat model, a
// type that does not match the model, and an unknown model.
TEST_F(CatalogTasksTest, SubmissionRefusals) {
  struct Case {
    const char* name;
    std::string prompt, model, type, project;
    std::string error;
  };
  const Case cases[] = {
      {"blank prompt", "   \n", "img-1", "image_generation", "p-1", "请输入 1–8000 字的提示词（不超过 24000 字节）"},
      {"8001 chars", std::string(8001, 'a'), "img-1", "image_generation", "p-1",
       "请输入 1–8000 字的提示词（不超过 24000 字节）"},
      {"other project", "a", "img-1", "image_generation", "p-2", "实际扣费项目已改变，请刷新页面确认后再生成"},
      {"chat type", "a", "chat-1", "chat", "p-1", "对话请使用现有聊天接口"},
      {"wrong type", "a", "img-1", "video_generation", "p-1",
       "模型未授权、停用或暂不支持生成，请刷新目录；不会自动换模型"},
      {"unsupported", "a", "nope", "image_generation", "p-1",
       "模型未授权、停用或暂不支持生成，请刷新目录；不会自动换模型"},
  };
  for (const auto& c : cases) {
    auto reply = generate(c.prompt, c.model, c.type, c.project);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
  }
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(stored_tasks().empty());
  std::string chinese;
  for (int i = 0; i < 8000; ++i) chinese += "猫";
  // 8000 three-byte characters are exactly 24000 bytes, so both limits are met and the prompt is
  // accepted.
  EXPECT_TRUE(generate(chinese)) << "8000 characters of 3 bytes";
}

// 99 stored records plus one successful submission make 100. The next submission is refused before
// any catalog GET is sent.
TEST_F(CatalogTasksTest, HundredRecordsStopSubmissionsBeforeTheCatalog) {
  std::vector<Task> tasks;
  for (int i = 0; i < 99; ++i) tasks.push_back(media_testing::pending_task("t-" + std::to_string(i)));
  store(tasks);
  ASSERT_TRUE(generate());
  size_t gets = catalog_gets();
  auto refused = generate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已保留 100 个任务，请联系支持归档任务记录；不会覆盖在途任务");
  EXPECT_EQ(catalog_gets(), gets);
}

// A record still marked submitting with no receipt blocks new submissions before the catalog is
// fetched.
TEST_F(CatalogTasksTest, ReceiptlessRecordBlocksSubmissions) {
  auto lost = media_testing::pending_task("t-0", "");
  lost.status = "submitting";
  store({lost});
  EXPECT_EQ(generate().error(), "存在未取得回执的提交，结果未知；请先联系管理员核查，不能直接重新生成");
  EXPECT_EQ(catalog_gets(), 0u);
}

// With the POST held, the listing shows the first task as submitting and not yet queryable. A
// second submission is refused as already in progress, and only one POST is ever sent.
TEST_F(CatalogTasksTest, SecondSubmitWhileTheFirstWaitsIsRefusedAndTheFirstShowsSubmitting) {
  gateway_.hold("POST", "/gateway/v1/model-tests");
  auto first = std::async(std::launch::async, [&] { return generate(); });
  ASSERT_TRUE(gateway_.wait_for_requests("/gateway/v1/model-tests", 2));  // the catalog, then the submission
  auto listed = gateway_media::media_tasks_json(app_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->at("tasks").size(), 1u);
  EXPECT_EQ(listed->at("tasks")[0].at("status"), "submitting");
  EXPECT_EQ(listed->at("tasks")[0].at("can_query"), false);
  auto second = generate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "该操作已在进行，请勿重复提交");
  gateway_.release_all();
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply) << first_reply.error();
  EXPECT_EQ(posts(), 1u);
}

// Without an access token, nothing is stored or sent.
TEST_F(CatalogTasksTest, NoTokenLeavesNoRecord) {
  account::clear_access_token(app_);
  auto reply = generate();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "无法获取登录会话，请重新登录");
  EXPECT_TRUE(stored_tasks().empty());
  EXPECT_EQ(posts(), 0u);
}

// The account changes while the catalog GET is held. The submission then fails with the
// account-changed text and sends nothing.
TEST_F(CatalogTasksTest, AccountChangeBeforeSendingSendsNothing) {
  gateway_.hold("GET", "/gateway/v1/model-tests");
  auto first = std::async(std::launch::async, [&] { return generate(); });
  ASSERT_TRUE(gateway_.wait_for_requests("/gateway/v1/model-tests", 1));
  sign_in("u-2");
  gateway_.release_all();
  auto reply = first.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), gateway_media::kAccountChangedText);
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(stored_tasks("u-1").empty());
}

// The hook runs once the record is stored as submitting, then switches the account. The request is
// never sent, and the record becomes rejected with a notice and no receipt. Unlike a receiptless
// submitting record, a rejected one does not block the first account's next submission.
TEST_F(CatalogTasksTest, AccountChangeAfterTheRecordIsStoredSendsNothingAndRejectsTheRecord) {
  state().after_submission_stored = [&] {
    auto stored = stored_tasks("u-1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, "submitting");
    sign_in("u-2");
  };
  auto reply = generate();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), gateway_media::kAccountChangedText);
  EXPECT_EQ(posts(), 0u);
  auto stored = stored_tasks("u-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "rejected");
  EXPECT_EQ(stored[0].notice, "账号已改变，未发送生成请求");
  EXPECT_EQ(stored[0].receipt, "");
  EXPECT_TRUE(stored_tasks("u-2").empty());
  // A rejected record blocks nothing: the first account may submit again.
  state().after_submission_stored = nullptr;
  sign_in("u-1");
  ASSERT_TRUE(generate());
  EXPECT_EQ(posts(), 1u);
}

// A manual query sent right after another is answered without a second gateway request. The manual
// query refreshes the wallet. Once last_query is moved back by 8, a polled query (false) goes out
// but does not refresh the wallet.
TEST_F(CatalogTasksTest, QueriesAreSpacedAndRecordTheirOutcome) {
  store({media_testing::pending_task("t-1")});
  auto first = gateway_media::query_task_command(app_, "t-1");
  ASSERT_TRUE(first) << first.error();
  auto second = gateway_media::query_task_command(app_, "t-1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(gateway_.requests("/gateway/v1/model-tests/query").size(), 1u);
  EXPECT_EQ(gateway_.requests("/gateway/v1/wallet").size(), 1u);  // manual: always refreshed
  EXPECT_GT(stored_tasks()[0].last_query, 0u);
  EXPECT_EQ(stored_tasks()[0].status, "running");

  // Eight seconds later (the record says so) a polled query goes out but,
  // with billing unchanged, refreshes no wallet.
  auto tasks = stored_tasks();
  tasks[0].last_query -= 8;
  store(tasks);
  ASSERT_TRUE(gateway_media::query_media_task(app_, scope(), "t-1", false));
  EXPECT_EQ(gateway_.requests("/gateway/v1/model-tests/query").size(), 2u);
  EXPECT_EQ(gateway_.requests("/gateway/v1/wallet").size(), 1u);

  // An unknown task id and a task with no receipt each give their own error, which is checked
  // here.
  EXPECT_EQ(gateway_media::query_task_command(app_, "t-9").error(), "任务不存在于当前账号");
  store({media_testing::pending_task("t-2", "")});
  EXPECT_EQ(gateway_media::query_task_command(app_, "t-2").error(), "无任务回执，不能安全恢复；请凭提交 UUID 联系管理员");
}

// A pause made while the query is held shows at once. A second query of the same task is refused.
// The query's later write-back keeps paused true while updating the status to running.
TEST_F(CatalogTasksTest, PauseDuringAQuerySurvivesItsWriteBack) {
  store({media_testing::pending_task("t-1")});
  gateway_.hold("POST", "/gateway/v1/model-tests/query");
  auto query = std::async(std::launch::async, [&] { return gateway_media::query_task_command(app_, "t-1"); });
  ASSERT_TRUE(gateway_.wait_for_requests("/gateway/v1/model-tests/query", 1));
  auto paused = gateway_media::pause_media_task(app_, "t-1", true);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->at("tasks")[0].at("paused"), true);
  // A second query of the same task meanwhile is refused at once.
  EXPECT_EQ(gateway_media::query_task_command(app_, "t-1").error(), "该操作已在进行，请勿重复提交");
  gateway_.release_all();
  ASSERT_TRUE(query.get());
  EXPECT_TRUE(stored_tasks()[0].paused);
  EXPECT_EQ(stored_tasks()[0].status, "running");
  EXPECT_EQ(gateway_media::pause_media_task(app_, "t-9", true).error(), "当前账号没有该任务");
}

// After media commands are registered, signing out empties the wallet cache. The last two lines
// remove the wallet-clear hook and reset the shared command registry, so later tests start without
// them.
TEST_F(CatalogTasksTest, SignOutEmptiesTheWalletCache) {
  gateway_media::register_media_commands(commands::command_registry());
  ASSERT_TRUE(gateway_media::media_catalog_command(app_));
  EXPECT_FALSE(state().wallet_cache.empty());
  ASSERT_TRUE(account::account_logout(app_));
  EXPECT_TRUE(state().wallet_cache.empty());
  account::set_media_wallet_clear_hook(nullptr);
  commands::command_registry().reset();
}

}  // namespace
