/*
 * Sends one prompt to the chat endpoint of the Ollama origin in the settings as a single
 * non-streaming request and turns the answer into an AnalysisReply. The time left in the analysis
 * budget becomes the request's total timeout, while connecting gets a fixed two seconds. At most
 * kOllamaBodyLimit bytes of the response are read, and the reply text is message.content, trimmed.
 * Each kind of failure (transport, HTTP status, read, size, JSON, empty answer) is reported with
 * its own text.
 */
#include "knowledge_ai/ollama_chat.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/files.h"
#include "support/http_bounded.h"
#include "support/json.h"

namespace knowledge_ai {

using support::fail;
using support::Json;

// Walks the path one key at a time: {"message","content"} on {"message":{"content":" hi "}} gives
// "hi", while on {"message":"x"} it gives an empty string because "x" is not an object.
std::string trimmed_string_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  if (!at->is_string()) return {};
  return std::string(support::trim_unicode(at->get_ref<const std::string&>()));
}

long timeout_millis(AnalysisDuration left) {
  // Rounding up keeps 0.4 ms left from becoming 0; the max turns zero or negative time left into 1
  // ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::max<decltype(ms)>(ms, 1));
}

support::Result<AnalysisReply> call_ollama_chat(const KnowledgeAiSettings& settings, const std::string& prompt,
                                                AnalysisDuration left) {
  if (settings.ollama_model.empty()) return fail("请先选择 Ollama 模型");

  // Members in ascending key order.
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"content", prompt}, {"role", "user"}}});
  body["model"] = settings.ollama_model;
  // A low temperature keeps the model's answers close to repeatable for the same prompt.
  body["options"] = Json{{"temperature", 0.2}};
  body["stream"] = false;

  support::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/chat", settings.ollama_origin);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = support::dump_json(body);
  request.connect_timeout_ms = kOllamaChatConnectTimeoutMs;
  request.total_timeout_ms = timeout_millis(left);
  auto response = support::http_request_bounded(std::move(request), kOllamaBodyLimit);
  if (!response) return fail(fmt::format("连接 Ollama 失败: {}", response.error()));
  const support::HttpResponse& head = response->head;
  // The status is checked before read errors, so an error response reports its HTTP status even
  // when its body was cut short.
  if (head.status < 200 || head.status >= 300)
    return fail(fmt::format("Ollama 请求失败: HTTP status {} {}", head.status, head.reason));
  if (response->read_error) return fail(fmt::format("连接 Ollama 失败: {}", *response->read_error));
  // too_large means the body passed kOllamaBodyLimit, the 8 MiB named in the message.
  if (response->too_large) return fail("解析 Ollama 响应失败: 响应超过 8 MiB");

  auto answer = support::parse_json(response->body);
  if (!answer) return fail(fmt::format("解析 Ollama 响应失败: {}", answer.error()));
  std::string text = trimmed_string_at(*answer, {"message", "content"});
  // A missing message.content, a non-string one, or one holding only whitespace all count as no
  // answer.
  if (text.empty()) return fail("Ollama 没有返回分析内容");
  return AnalysisReply{std::move(text), "ollama", settings.ollama_model};
}

}  // namespace knowledge_ai
