/*
 * Checks the media client against the fixture's loopback gateway. It covers how HTTP answers
 * become a MediaResponse or a MediaRequestError, and how an error's code and status pick its user
 * text. It also covers how submission and query answers change a Task, and which wallet answers
 * are cached. Each test registers answers on gateway_, calls the client, then compares the result
 * and the requests the gateway recorded. Error texts are compared whole, so a change to a message
 * needs these expectations changed with it.
 */
#include <gtest/gtest.h>

#include <variant>

#include "gateway_media/media_client.h"
#include "gateway_media/media_fixture.h"

namespace {

using gateway_media::MediaRequestError;
using gateway_media::MediaResponse;
using support::Json;

class MediaClientTest : public media_testing::MediaFixture {};

// Fails the current test if the result holds a response, but returns a default error so the
// following expectations still run instead of reading through null.
MediaRequestError error_of(const gateway_media::MediaResult& result) {
  auto* error = std::get_if<MediaRequestError>(&result);
  EXPECT_NE(error, nullptr);
  return error ? *error : MediaRequestError{};
}

TEST(MediaErrorMessage, ByCodeThenByStatus) {
  struct Case {
    const char* code;
    uint16_t status;
    const char* message;
  };
  // The code is matched first, so model_test_busy gets its own text even at 500. gateway_error
  // falls back to the status: 400 and 410 share one text, and 402 has none of its own and gets the
  // transport text.
  const Case cases[] = {
      {"model_test_busy", 500, "Gateway 任务繁忙，请等待已有任务完成"},
      {"balance_exhausted", 402, "Tavo Gateway 余额或成员额度不足，请联系项目管理员"},
      {"balance_or_member_limit_exhausted", 429, "Tavo Gateway 余额或成员额度不足，请联系项目管理员"},
      {"wallet_unavailable", 503, "Gateway 账本暂时不可用，请稍后查询，不要重复生成"},
      {"billing_review_required", 409, "结算需要核查，不代表免费；请联系管理员，不要重复生成"},
      {"gateway_error", 400, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
      {"gateway_error", 410, "模型停用、配置不支持或任务不可用，请刷新目录；不会自动换模型"},
      {"gateway_error", 401, "登录已失效，请重新登录"},
      {"gateway_error", 403, "当前账号未授权或请求被安全策略拒绝"},
      {"gateway_error", 429, "余额、成员额度不足或任务繁忙，请核对后再操作"},
      {"transport_uncertain", 0, "网络或服务暂时不可用；提交结果可能未知，不会自动重新生成"},
      {"gateway_error", 402, "网络或服务暂时不可用；提交结果可能未知，不会自动重新生成"},
  };
  // The expected text is the row's message followed by the code and request ID in full-width
  // brackets; the streamed code and status name a failing row.
  for (const auto& c : cases)
    EXPECT_EQ(gateway_media::media_error_message({c.code, c.status, "r-1"}),
              std::string(c.message) + "（" + c.code + "；请求 ID：r-1）")
        << c.code << " " << c.status;
  // An unknown code with status 0 and an empty ID still yields the default text, with an empty ID
  // slot.
  EXPECT_EQ(gateway_media::media_error_message({"x", 0, ""}),
            "网络或服务暂时不可用；提交结果可能未知，不会自动重新生成（x；请求 ID：）");
}

TEST_F(MediaClientTest, AnswersBecomeResponsesOrErrors) {
  gateway_.answer("GET", "/gateway/v1/wallet",
                  {200, R"({"available_usd_micros":5})", {{"X-Request-ID", "id with spaces/1"}}});
  // The fourth argument becomes the project_id query parameter, form-encoded: "p 1&x" is sent as
  // "p+1%26x".
  auto ok = gateway_media::gateway_media_request("tok", "/gateway/v1/wallet", std::nullopt, "p 1&x");
  auto* response = std::get_if<MediaResponse>(&ok);
  ASSERT_NE(response, nullptr);
  // Spaces and the slash are dropped from the header value, leaving "idwithspaces1".
  EXPECT_EQ(response->request_id, "idwithspaces1");
  EXPECT_EQ(response->body, Json({{"available_usd_micros", 5}}));
  auto sent = gateway_.requests("/gateway/v1/wallet");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/gateway/v1/wallet?project_id=p+1%26x");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

  gateway_.answer("POST", "/gateway/v1/model-tests/query", {200, "not json", {{"X-Request-ID", std::string(300, 'q')}}});
  auto bad = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests/query", Json{{"b", 1}, {"a", 2}}));
  // A 200 whose body is not JSON is still an error, and it keeps the answer's status.
  EXPECT_EQ(bad.code, "invalid_response");
  EXPECT_EQ(bad.status, 200);
  // The 300-character request ID is cut to its first 200.
  EXPECT_EQ(bad.request_id, std::string(200, 'q'));
  auto query = gateway_.requests("/gateway/v1/model-tests/query");
  // Members go out in sorted key order, whatever order the Json was built in.
  EXPECT_EQ(query[0].body, R"({"a":2,"b":1})");
  EXPECT_EQ(query[0].header("Content-Type"), "application/json");

  gateway_.answer("POST", "/gateway/v1/model-tests/query",
                  {500, R"({"error":{"code":"balance_exhausted"}})", {{"X-Request-ID", "caf\xC3\xA9"}}});
  auto balance = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests/query", Json::object()));
  // The code is read from error.code in the body whatever the status is.
  EXPECT_EQ(balance.code, "balance_exhausted");
  EXPECT_EQ(balance.status, 500);
  EXPECT_EQ(balance.request_id, "");  // a non-ASCII header value is ignored

  gateway_.answer("POST", "/gateway/v1/model-tests/query", {502, "{}", {}});
  auto plain = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests/query", Json::object()));
  // With no error.code in the body, the code is gateway_error and the status is the answer's.
  EXPECT_EQ(plain.code, "gateway_error");
  EXPECT_EQ(plain.status, 502);

  // A repeated member is JSON but names no one value: no code is taken from it.
  gateway_.answer("POST", "/gateway/v1/model-tests/query",
                  {500, R"({"error":{"code":"x","code":"balance_exhausted"}})", {}});
  auto twice = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests/query", Json::object()));
  EXPECT_EQ(twice.code, "gateway_error");
  EXPECT_EQ(twice.status, 500);
}

TEST_F(MediaClientTest, TaskAnswersWithARepeatedMemberAreNotApplied) {
  const std::string receipt = media_testing::kReceipt;
  // The duplicated task_status makes the whole data member unusable, even though receipt and
  // project are well-formed.
  const std::string twice = R"({"data":{"task_receipt":")" + receipt +
                            R"(","project_id":"p-1","task_status":"failed","task_status":"succeeded"}})";
  gateway_.answer("POST", "/gateway/v1/model-tests", {200, twice, {{"X-Request-ID", "h"}}});
  // An empty receipt marks a submission still in flight.
  auto submitted = media_testing::pending_task("t-1", "");
  submitted.status = "submitting";
  gateway_media::post_generation("tok", submitted, "a cat");
  EXPECT_EQ(submitted.status, "unknown");  // it may have been accepted, and charged
  EXPECT_EQ(submitted.receipt, "");
  EXPECT_EQ(submitted.notice, "响应缺少任务数据，结果未知");

  gateway_.answer("POST", "/gateway/v1/model-tests/query", {200, twice, {}});
  auto queried = media_testing::pending_task("t-1");
  auto before = queried;
  gateway_media::post_task_query("tok", queried);
  EXPECT_EQ(queried.notice, "响应缺少任务数据，结果未知");
  queried.notice = before.notice;
  // Apart from the notice, a query answer that cannot be read leaves the task exactly as it was.
  EXPECT_EQ(queried, before);
}

TEST_F(MediaClientTest, NoAnswerIsTransportUncertain) {
  // Port 9 on loopback has no listener, so the connection fails and there is no HTTP status.
  testing_support::EnvVarGuard dead("TAVO_GATEWAY_ORIGIN", "http://127.0.0.1:9");
  auto error = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests", std::nullopt));
  EXPECT_EQ(error.code, "transport_uncertain");
  EXPECT_EQ(error.status, 0);
}

TEST_F(MediaClientTest, AnswersOverTheCapAreTooLarge) {
  // The body is two quotes around kMaxAnswerBytes - 1 characters, one byte over the cap.
  gateway_.answer("GET", "/gateway/v1/model-tests",
                  {200, "\"" + std::string(gateway_media::kMaxAnswerBytes - 1, 'x') + "\"", {{"X-Request-ID", "r"}}});
  auto error = error_of(gateway_media::gateway_media_request("tok", "/gateway/v1/model-tests", std::nullopt));
  EXPECT_EQ(error.code, "response_too_large");
  EXPECT_EQ(error.status, 0);
  // When the answer is too large, neither its status nor its X-Request-ID header is reported.
  EXPECT_EQ(error.request_id, "");
}

TEST_F(MediaClientTest, SubmissionOutcomeByStatus) {
  struct Case {
    int status;
    std::string status_after;
  };
  // 409 and 429 mark the submission refused; 500 and 502 leave it unknown, since it may have been
  // accepted.
  const Case cases[] = {{409, "rejected"}, {429, "rejected"}, {502, "unknown"}, {500, "unknown"}};
  for (const auto& c : cases) {
    gateway_.answer("POST", "/gateway/v1/model-tests", {c.status, R"({"error":{"code":"nope"}})", {{"X-Request-ID", "h"}}});
    auto task = media_testing::pending_task("t-1", "");
    task.status = "submitting";
    // The prompt's surrounding spaces are sent as given, as the body check below shows.
    gateway_media::post_generation("tok", task, "  a cat  ");
    EXPECT_EQ(task.status, c.status_after) << c.status;
    EXPECT_EQ(task.result.error_code, "nope");
    EXPECT_EQ(task.http_request_id, "h");
    EXPECT_EQ(task.notice, gateway_media::media_error_message({"nope", static_cast<uint16_t>(c.status), "h"}));
  }
  // Only the last loop's request is checked. Its body holds exactly these four members, with the
  // task id as client_request_id.
  auto body = Json::parse(gateway_.requests("/gateway/v1/model-tests").back().body);
  EXPECT_EQ(body, Json({{"client_request_id", "t-1"}, {"model_id", "img-1"}, {"prompt", "  a cat  "},
                        {"task_type", "image_generation"}}));
}

TEST_F(MediaClientTest, FailedQueryOnlyTouchesNoticeIdsAndCode) {
  gateway_.answer("POST", "/gateway/v1/model-tests/query", {503, R"({"error":{"code":"wallet_unavailable"}})", {}});
  auto task = media_testing::pending_task("t-1");
  auto before = task;
  // The task's status stays unchanged on a failed query; the full compare after restoring notice
  // and error code shows that nothing else moved.
  gateway_media::post_task_query("tok", task);
  EXPECT_EQ(task.status, before.status);
  EXPECT_EQ(task.result.error_code, "wallet_unavailable");
  EXPECT_NE(task.notice, before.notice);
  task.notice = before.notice;
  task.result.error_code = before.result.error_code;
  EXPECT_EQ(task, before);
}

TEST_F(MediaClientTest, WalletRefreshCachesOnlyAValidWallet) {
  auto s = scope();
  auto task = media_testing::pending_task("t-1");
  // The cache key is built from the scope and the task's project "p-1".
  std::string key = gateway_media::wallet_key(s, "p-1");
  gateway_.answer("GET", "/gateway/v1/wallet", {200, R"({"available_usd_micros":null})", {}});
  gateway_media::refresh_media_wallet(app_, s, task);
  // A null amount is still cached, as an empty amount with an empty currency.
  EXPECT_EQ(state().wallet_cache.at(key), (gateway_media::Wallet{std::nullopt, ""}));
  gateway_.answer("GET", "/gateway/v1/wallet", {200, R"({"currency":"USD"})", {}});
  // An answer lacking the amount removes the entry cached just above, rather than merely not
  // caching.
  gateway_media::refresh_media_wallet(app_, s, task);
  EXPECT_EQ(state().wallet_cache.count(key), 0u);
  // A negative amount and a duplicated amount member are both refused.
  for (const char* body : {R"({"available_usd_micros":-1,"currency":"USD"})",
                           R"({"available_usd_micros":null,"available_usd_micros":5,"currency":"USD"})"}) {
    gateway_.answer("GET", "/gateway/v1/wallet", {200, body, {}});
    gateway_media::refresh_media_wallet(app_, s, task);
    EXPECT_EQ(state().wallet_cache.count(key), 0u) << body;
  }
}

TEST_F(MediaClientTest, TokenFailuresReadAsOneText) {
  // With the cached token gone and the account origin at a port with no listener, no token can be
  // fetched.
  account::clear_access_token(app_);
  auto token = gateway_media::media_access_token(app_, scope());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "无法获取登录会话，请重新登录");
}

}  // namespace
