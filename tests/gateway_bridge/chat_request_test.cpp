// Adapting requests to a model's capabilities and converting plain answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway_bridge/bridge_answers.h"
#include "gateway_bridge/chat_request.h"
#include "gateway_bridge/gateway_records.h"

namespace {

using gateway_bridge::GatewayModel;
using nlohmann::json;

// Lookup table for every request test. "plain-1" keeps default capabilities, so the assertions
// below treat it as lacking image input, tools, JSON output and streaming. "full-1" has all four
// capability flags set.
std::vector<GatewayModel> models() {
  GatewayModel plain;
  plain.model_id = "plain-1";
  GatewayModel full;
  full.model_id = "full-1";
  full.capabilities = {true, true, true, true};
  return {plain, full};
}

// Any `image_url` key counts as image input for plain-1, even a null one nested under an unknown
// field, and so does a part typed "input_image". The prefixed id written with capitals is refused,
// while the lowercase prefix is accepted below, so the prefix match is case-sensitive.
TEST(PrepareGatewayRequest, RefusesBadRequestsWithTheirTexts) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{", "Tavo Gateway 请求不是有效 JSON"},
      {"[1]", "Tavo Gateway 请求必须是对象"},
      {R"({"messages":[]})", "Tavo Gateway 请求缺少模型"},
      {R"({"model":7})", "Tavo Gateway 请求缺少模型"},
      {R"({"model":"nope"})", "Tavo Gateway 模型不可用"},
      {R"({"model":"Tavo-Gateway:plain-1"})", "Tavo Gateway 模型不可用"},
      {R"({"model":"plain-1","messages":[{"content":[{"type":"image_url","image_url":{"url":"x"}}]}]})",
       "此 Tavo Gateway 模型不支持图片输入"},
      {R"({"model":"plain-1","extra":{"deep":[{"image_url":null}]}})", "此 Tavo Gateway 模型不支持图片输入"},
      {R"({"model":"plain-1","messages":[{"content":[{"type":"input_image"}]}]})",
       "此 Tavo Gateway 模型不支持图片输入"},
  };
  for (const auto& c : cases) {
    auto prepared = gateway_bridge::prepare_gateway_request(c.body, models());
    // ASSERT_FALSE ends the whole test on the first accepted body, so error() is only read from a
    // refusal.
    ASSERT_FALSE(prepared) << c.body;
    EXPECT_EQ(prepared.error(), c.error) << c.body;
  }
}

// For plain-1 the id loses its prefix and stream becomes false. stream_options, tools,
// tool_choice, parallel_tool_calls and response_format are dropped, while other fields such as
// temperature pass through. The output is compact with keys sorted, which is why "content" comes
// before "role".
TEST(PrepareGatewayRequest, StripsWhatTheModelCannotDo) {
  std::string request = R"({"model":"tavo-gateway:plain-1","stream":true,"stream_options":{"include_usage":true},
      "tools":[{}],"tool_choice":"auto","parallel_tool_calls":true,"response_format":{"type":"json_object"},
      "temperature":0.5,"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(gateway_bridge::prepare_gateway_request(request, models()).value(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"plain-1","stream":false,"temperature":0.5})");

  std::string capable = R"({"model":"full-1","stream":true,"tools":[{}],"tool_choice":"auto",)"
                        R"("response_format":{"type":"json_object"},"messages":[{"content":[{"type":"image_url"}]}]})";
  // Compared as parsed JSON, so key order does not matter. For full-1 every field survives
  // unchanged, image part included.
  EXPECT_EQ(json::parse(gateway_bridge::prepare_gateway_request(capable, models()).value()), json::parse(capable));
  // Without `stream` nothing is added for a streaming model.
  EXPECT_EQ(gateway_bridge::prepare_gateway_request(R"({"model":"tavo-gateway:full-1"})", models()).value(),
            R"({"model":"full-1"})");
}

// The accepted range is inclusive at both ends, and a leading plus and leading zeros are allowed.
// The last bad value is about 1e23, past the 64-bit range, and it must give the same error rather
// than wrap around.
TEST(TimeBudget, AcceptsOneTo150000Milliseconds) {
  for (const char* good : {"1", "+150000", "150000", "0007"})
    EXPECT_TRUE(gateway_bridge::parse_time_budget(good)) << good;
  for (const char* bad : {"0", "150001", "1.5", "", "+", "-5", " 5", "99999999999999999999999"}) {
    auto parsed = gateway_bridge::parse_time_budget(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "知识分析时间预算无效");
  }
}

// The first chunk turns each message into a delta with finish_reason null. Tool calls are given
// their position as index, so t2's 9 becomes 1. A choice with no index gets 0, while the second
// choice keeps its 4. The second chunk has empty deltas carrying finish_reason, and the third has
// no choices and carries the usage. Every event is "data: " plus a blank line, ending with [DONE].
TEST(CompletionToSse, WritesThreeChunksAndTheEndMarker) {
  std::string answer = R"({"id":"c1","created":5,"model":"plain-1","usage":{"total_tokens":3},"choices":[
      {"message":{"role":"assistant","content":null,"tool_calls":[{"id":"t1"},{"id":"t2","index":9}]},
       "finish_reason":"tool_calls"},
      {"index":4,"message":{"content":"b"}}]})";
  EXPECT_EQ(gateway_bridge::completion_to_sse(answer).value(),
            "data: {\"choices\":[{\"delta\":{\"content\":null,\"role\":\"assistant\",\"tool_calls\":"
            "[{\"id\":\"t1\",\"index\":0},{\"id\":\"t2\",\"index\":1}]},\"finish_reason\":null,\"index\":0},"
            "{\"delta\":{\"content\":\"b\"},\"finish_reason\":null,\"index\":4}],\"created\":5,\"id\":\"c1\","
            "\"model\":\"plain-1\",\"object\":\"chat.completion.chunk\",\"usage\":null}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0},"
            "{\"delta\":{},\"finish_reason\":null,\"index\":4}],\"created\":5,\"id\":\"c1\",\"model\":\"plain-1\","
            "\"object\":\"chat.completion.chunk\",\"usage\":null}\n\n"
            "data: {\"choices\":[],\"created\":5,\"id\":\"c1\",\"model\":\"plain-1\","
            "\"object\":\"chat.completion.chunk\",\"usage\":{\"total_tokens\":3}}\n\n"
            "data: [DONE]\n\n");

  // The cases cover text that is not JSON, choices that are empty or not an array, a choice
  // without a message object, and a tool call that is not an object.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"nope", "Gateway 非流式响应格式无效"},
      {R"({"choices":[]})", "Gateway 非流式响应缺少结果"},
      {R"({"choices":{}})", "Gateway 非流式响应缺少结果"},
      {R"({"choices":[{"text":"x"}]})", "Gateway 非流式响应缺少消息"},
      {R"({"choices":[7]})", "Gateway 非流式响应缺少消息"},
      {R"({"choices":[{"message":{"tool_calls":[1]}}]})", "Gateway 工具调用响应格式无效"},
  };
  for (const auto& c : cases) {
    auto converted = gateway_bridge::completion_to_sse(c.body);
    ASSERT_FALSE(converted) << c.body;
    EXPECT_EQ(converted.error(), c.error) << c.body;
  }
}

TEST(BridgeAnswers, HeaderValuesAndReasonPhrases) {
  std::string long_text = std::string(100, 'a') + "\r\n" + std::string(148, 'b');
  // CR and LF are removed before the 200-byte cap. 250 bytes become 248 and then 100 'a' plus 100
  // 'b'. Capping first would leave only 98 'b'.
  EXPECT_EQ(gateway_bridge::sanitize_header_value(long_text), std::string(100, 'a') + std::string(100, 'b'));
  // Only the newline is removed, and the multibyte characters stay whole.
  EXPECT_EQ(gateway_bridge::sanitize_header_value("请求\n号"), "请求号");
  EXPECT_EQ(gateway_bridge::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(gateway_bridge::reason_phrase(502), "Bad Gateway");
  // 500 is given the same phrase as 502.
  EXPECT_EQ(gateway_bridge::reason_phrase(500), "Bad Gateway");
  EXPECT_EQ(gateway_bridge::gateway_error_body("not_found", "m", std::nullopt),
            R"({"error":{"code":"not_found","message":"m","request_id":null,"type":"tavo_gateway_error"}})");
}

}  // namespace
