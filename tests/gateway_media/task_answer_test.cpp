/*
 * Tests apply_task_response, which folds one gateway query answer into a stored Task. The answer
 * is an HTTP request id plus a JSON body with "request_id" and "data". The helpers build a task
 * still "submitting" with no receipt, wrap data in a response with HTTP id "http-1", and add the
 * fixture receipt and project "p-1" to any data. The tests cover how status and notice are chosen,
 * which answers are refused with the task left unchanged, which media links are kept, and how ids
 * and the project are updated.
 */
#include <gtest/gtest.h>

#include "gateway_media/task_answer.h"
#include "gateway_media/media_fixture.h"

namespace {

using gateway_media::MediaResponse;
using gateway_media::Task;
using support::Json;

const std::string kReceipt = media_testing::kReceipt;

// The empty second argument leaves the receipt blank, like a submission that never got a receipt
// back. The notice is the one shown while submitting.
Task submitting() {
  auto t = media_testing::pending_task("t-1", "");
  t.status = "submitting";
  t.notice = "提交中；请勿重复生成";
  return t;
}

// A later key in the "extra" data given to data_with overwrites the base, so it can replace "p-1"
// or the receipt.
MediaResponse answer(Json data, std::string request_id = "req-1") {
  return MediaResponse{"http-1", Json{{"request_id", std::move(request_id)}, {"data", std::move(data)}}};
}

Json data_with(Json extra) {
  Json data = {{"task_receipt", kReceipt}, {"project_id", "p-1"}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return data;
}

// A gateway task_status becomes the status even when billing is settled, except that "dispatching"
// with available true and settled billing gives "succeeded". Without a task_status, settled but
// not available gives "unknown", an already succeeded task stays succeeded, "released" gives
// "failed", and "review" gives "unknown" with a notice. The error code test_result_not_retained
// keeps "succeeded" and sets its own notice. Otherwise the submitting notice is cleared. Each
// accepted answer stores the receipt and both request ids.
TEST(TaskAnswer, StatusAndNoticeRules) {
  struct Case {
    const char* name;
    Json data;
    std::string before;
    std::string status;
    std::string notice;
  };
  const Case cases[] = {
      {"task status wins", {{"task_status", "running"}, {"billing_status", "settled"}}, "submitting", "running", ""},
      {"available and settled", {{"task_status", "dispatching"}, {"available", true}, {"billing_status", "settled"}},
       "submitting", "succeeded", ""},
      {"settled not available", {{"available", false}, {"billing_status", "settled"}}, "submitting", "unknown", ""},
      {"stays succeeded", {{"billing_status", "settled"}}, "succeeded", "succeeded", ""},
      {"released", {{"billing_status", "released"}}, "running", "failed", ""},
      {"review", {{"billing_status", "review"}}, "running", "unknown",
       "结算待核查，不代表免费；请提供请求 ID 联系管理员，不要重复生成"},
      {"not retained", {{"task_status", "succeeded"}, {"error_code", "test_result_not_retained"}}, "running",
       "succeeded", "已结算；网关不保留历史图片，下面仅展示本机已收到的结果。不要通过重新生成恢复结果"},
  };
  for (const auto& c : cases) {
    Task t = submitting();
    t.status = c.before;
    // data_with adds the fixture receipt and project to each case's data.
    ASSERT_TRUE(gateway_media::apply_task_response(t, answer(data_with(c.data)))) << c.name;
    EXPECT_EQ(t.status, c.status) << c.name;
    EXPECT_EQ(t.notice, c.notice) << c.name;
    EXPECT_EQ(t.receipt, kReceipt) << c.name;
    EXPECT_EQ(t.http_request_id, "http-1") << c.name;
    EXPECT_EQ(t.gateway_request_id, "req-1") << c.name;
  }
}

// The 64 upper-case letters are hex digits, the 63 letters plus "g" are not, and "abc" is too
// short, so only "upper" passes the receipt form check.
TEST(TaskAnswer, RefusedAnswersLeaveTheTaskUnchanged) {
  std::string upper(64, 'A');
  std::string with_g = std::string(63, 'a') + "g";
  struct Case {
    const char* name;
    Json body;
    std::string stored_receipt;
    std::string error;
  };
  // The cases are refused for these reasons: the body is not an object or has no data; data is not
  // an object; the receipt is badly formed; a well-formed receipt differs from the stored one;
  // billing_units is text, task_status is null, or images is not a list; or project_id is missing.
  const Case cases[] = {
      {"not object", Json::array(), "", "响应缺少任务数据，结果未知"},
      {"no data", Json{{"request_id", "x"}}, "", "响应缺少任务数据，结果未知"},
      {"data not object", Json{{"data", "x"}}, "", "任务回执缺失或无效，结果未知"},
      {"receipt with g", Json{{"data", {{"task_receipt", with_g}, {"project_id", "p"}}}}, "",
       "任务回执缺失或无效，结果未知"},
      {"receipt short", Json{{"data", {{"task_receipt", "abc"}, {"project_id", "p"}}}}, "",
       "任务回执缺失或无效，结果未知"},
      {"other receipt", Json{{"data", {{"task_receipt", upper}, {"project_id", "p"}}}}, kReceipt,
       "查询返回了不同任务，已拒绝更新"},
      {"string units", Json{{"data", {{"task_receipt", kReceipt}, {"billing_units", "3"}}}}, "",
       "任务结果格式不完整"},
      {"null status", Json{{"data", {{"task_receipt", kReceipt}, {"task_status", nullptr}}}}, "",
       "任务结果格式不完整"},
      {"images not list", Json{{"data", {{"task_receipt", kReceipt}, {"images", "x"}}}}, "", "任务结果格式不完整"},
      {"no project", Json{{"data", {{"task_receipt", kReceipt}, {"task_status", "queued"}}}}, "",
       "任务未返回扣费项目，需核查"},
  };
  for (const auto& c : cases) {
    Task t = submitting();
    t.receipt = c.stored_receipt;
    Task before = t;
    auto applied = gateway_media::apply_task_response(t, MediaResponse{"h", c.body});
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.error) << c.name;
    // Task equality covers every field, so a refused answer must not have changed even the notice
    // or the request ids.
    EXPECT_EQ(t, before) << c.name;
  }
  // The same receipt in upper case is a receipt, stored as sent.
  Task t = submitting();
  ASSERT_TRUE(gateway_media::apply_task_response(
      t, MediaResponse{"h", Json{{"data", {{"task_receipt", upper}, {"project_id", "p-1"}}}}}));
  EXPECT_EQ(t.receipt, upper);
}

// The first image is refused for http. The second keeps its https url, but its text/html data link
// is blanked. The third is dropped because only one image is kept. The video on a private address
// is blanked.
TEST(TaskAnswer, OnlyTheFirstSafeImageAndSafeAddressesAreKept) {
  const std::string png = "data:image/png;base64,AAAA";
  Task t = submitting();
  Json images = Json::array({Json{{"url", "http://cdn.example.com/1.png"}},
                             Json{{"url", "https://cdn.example.com/2.png"}, {"data_url", "data:text/html,x"}},
                             Json{{"url", "https://cdn.example.com/3.png"}}});
  ASSERT_TRUE(gateway_media::apply_task_response(
      t, answer(data_with({{"images", images}, {"video_url", "https://10.0.0.1/v.mp4"}}))));
  ASSERT_EQ(t.result.images.size(), 1u);
  EXPECT_EQ(t.result.images[0], (gateway_media::Image{"https://cdn.example.com/2.png", ""}));
  EXPECT_EQ(t.result.video_url, "");

  // Here the url is refused for a ".local" host, but the png data link is accepted, so the image
  // keeps the data link alone.
  Task u = submitting();
  ASSERT_TRUE(gateway_media::apply_task_response(
      u, answer(data_with({{"images", Json::array({Json{{"url", "https://x.local/a"}, {"data_url", png}}})}}))));
  EXPECT_EQ(u.result.images, (std::vector<gateway_media::Image>{{"", png}}));
}

// Hosts whose last label is made only of the letters a to f must not be read as hex numbers, or
// their media would be dropped.
TEST(TaskAnswer, ResultsOnLetterOnlyTopLevelDomainsAreKept) {
  for (const char* host : {"cdn.example.de", "files.example.ca", "media.example.cc", "img.example.be",
                           "shop.example.cafe", "cdn.example.ee"}) {
    std::string video = std::string("https://") + host + "/v.mp4";
    std::string image = std::string("https://") + host + "/i.png";
    Task t = submitting();
    ASSERT_TRUE(gateway_media::apply_task_response(
        t, answer(data_with({{"task_status", "succeeded"},
                             {"video_url", video},
                             {"images", Json::array({Json{{"url", image}}})}}))))
        << host;
    EXPECT_EQ(t.status, "succeeded") << host;
    EXPECT_EQ(t.result.video_url, video) << host;
    EXPECT_EQ(t.result.images, (std::vector<gateway_media::Image>{{image, ""}})) << host;
  }
}

TEST(TaskAnswer, LaterAnswersWithoutMediaKeepEarlierMediaButFirstAnswersBorrowNothing) {
  Task t = submitting();
  // The first answer for a task with no receipt replaces its media outright, so this image is
  // cleared even though the answer has none.
  t.result.images = {{"https://cdn.example.com/old.png", ""}};  // never from a receipt-less record
  ASSERT_TRUE(gateway_media::apply_task_response(t, answer(data_with({{"task_status", "running"}}))));
  EXPECT_TRUE(t.result.images.empty());
  ASSERT_TRUE(gateway_media::apply_task_response(
      t, answer(data_with({{"images", Json::array({Json{{"url", "https://cdn.example.com/1.png"}}})},
                           {"video_url", "https://cdn.example.com/v.mp4"}}))));
  // Once the task has a receipt, an answer with no images or video keeps the media stored before.
  ASSERT_TRUE(gateway_media::apply_task_response(t, answer(data_with({{"task_status", "succeeded"}}))));
  ASSERT_EQ(t.result.images.size(), 1u);
  EXPECT_EQ(t.result.images[0].url, "https://cdn.example.com/1.png");
  EXPECT_EQ(t.result.video_url, "https://cdn.example.com/v.mp4");
}

TEST(TaskAnswer, ProjectChangeAndIdSanitising) {
  Task t = submitting();
  // A 300-character request id is cut to 200. The project stays "p-1" and the name "Team" is kept.
  ASSERT_TRUE(gateway_media::apply_task_response(t, answer(data_with({}), std::string(300, 'r'))));
  EXPECT_EQ(t.project_name, "Team");
  EXPECT_EQ(t.gateway_request_id, std::string(200, 'r'));
  ASSERT_TRUE(gateway_media::apply_task_response(
      t, answer(data_with({{"project_id", "p-2"}, {"upstream_task_id", "a b<c>"}, {"error_code", "x y"}}))));
  EXPECT_EQ(t.project_id, "p-2");
  EXPECT_EQ(t.project_name, "网关返回的实际扣费项目");
  EXPECT_EQ(t.result.upstream_task_id, "abc");
  EXPECT_EQ(t.result.error_code, "xy");
  // A top-level request id that is not text leaves the field empty.
  Task u = submitting();
  ASSERT_TRUE(gateway_media::apply_task_response(
      u, MediaResponse{"", Json{{"request_id", 5}, {"data", data_with({})}}}));
  EXPECT_EQ(u.gateway_request_id, "");
}

}  // namespace
