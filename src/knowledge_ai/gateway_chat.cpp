/*
 * Sends one analysis prompt as a chat-completions request to the local gateway bridge and maps the
 * answer to an AnalysisReply or a user-facing error. call_gateway_chat takes a status snapshot and
 * the bridge address from the app at call time. call_gateway_chat_with does every check and the
 * request itself, so it can run on fixed inputs. A success needs a 2xx status and non-empty
 * first-choice text; other statuses map to messages by HTTP code and the body's error code.
 */
#include "knowledge_ai/gateway_chat.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway_bridge/gateway_http.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_status.h"
#include "knowledge_ai/ollama_chat.h"
#include "support/files.h"
#include "support/json.h"
#include "zel_server/bridge_key.h"

namespace knowledge_ai {

using support::fail;
using support::Json;

namespace {

// Missing, non-array or empty choices yield "", which the caller reports as "no analysis content".
std::string first_choice_text(const Json& answer) {
  if (!answer.is_object()) return {};
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return {};
  return trimmed_string_at((*choices)[0], {"message", "content"});
}

// Returns error.code only when it is a string; otherwise "", so only the generic status messages
// can match.
std::string error_code(const Json& answer) {
  if (!answer.is_object()) return {};
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return {};
  auto code = error->find("code");
  return code != error->end() && code->is_string() ? code->get<std::string>() : std::string();
}

}  // namespace

std::string knowledge_timeout_header(AnalysisDuration left) {
  // For example, 3.2 s left gives 3200 − 500 = "2700", and 300 ms left gives −200, which is raised
  // to "1".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 500;
  return std::to_string(std::max<decltype(ms)>(ms, 1));
}

support::Result<AnalysisReply> call_gateway_chat_with(const gateway_bridge::GatewayStatus& status,
                                                      const std::optional<std::string>& bridge_base,
                                                      const KnowledgeAiSettings& settings, const std::string& prompt,
                                                      AnalysisDuration left) {
  auto model = std::find_if(status.models.begin(), status.models.end(),
                            [&](const auto& m) { return m.model_id == settings.gateway_model; });
  // An unavailable gateway and a configured model that is missing from the snapshot give the same
  // "log in and choose a model" message.
  if (!status.available || model == status.models.end()) return fail("请登录并选择可用的 Tavo Gateway 模型");
  if (!bridge_base) return fail("Tavo Gateway 本机桥接未启动");

  // Members in ascending key order.
  Json body = Json::object();
  // The model's own output cap is kept when it is smaller: a cap of 8192 sends 4096, and a cap of
  // 2000 sends 2000.
  body["max_tokens"] = std::min(model->max_output_tokens, kGatewayMaxTokens);
  body["messages"] = Json::array({Json{{"content", prompt}, {"role", "user"}}});
  body["model"] = "tavo-gateway:" + model->model_id;
  body["stream"] = false;

  support::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/chat/completions", *bridge_base);
  request.no_proxy = true;
  // A redirect is not followed but returned as the answer, so it falls to the generic HTTP failure
  // below.
  request.follow_redirects = false;
  request.total_timeout_ms = timeout_millis(left);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = support::dump_json(body);
  gateway_bridge::with_bearer_auth(request, zel_server::local_bridge_key());
  // The budget header announces 500 ms less than the time left that the request's timeout is built
  // from.
  gateway_bridge::with_budget_header(request, knowledge_timeout_header(left));

  auto answer = gateway_bridge::send_gateway_request(std::move(request));
  if (!answer) return fail("Tavo Gateway 知识分析连接失败或超时，请稍后重试");
  std::string text = TRY(gateway_bridge::read_gateway_body(*answer));
  long code = answer->head.status;

  if (code >= 200 && code < 300) {
    auto parsed = support::parse_json(text);
    if (!parsed) return fail("知识模型响应格式无效");
    std::string content = first_choice_text(*parsed);
    if (content.empty()) return fail("Tavo Gateway 没有返回知识分析内容");
    return AnalysisReply{std::move(content), "tavo-gateway", settings.gateway_model};
  }

  // A non-JSON error body becomes null, so error_code gives "" and only the status decides: a 503
  // with a plain-text body gets the generic HTTP 503 message.
  Json parsed = support::parse_json(text).value_or(nullptr);
  std::string error = error_code(parsed);
  if (code == 401) return fail("Tavo Gateway 登录已失效，请重新登录");
  if (code == 503 && error == "wallet_unavailable") return fail("Gateway 账本暂时不可用，请稍后重试");
  if (code == 429 && error == "balance_exhausted") return fail("Tavo Gateway 余额不足");
  return fail(fmt::format("Tavo Gateway 知识分析失败（HTTP {}），可在账号诊断中查看请求编号", code));
}

support::Result<AnalysisReply> call_gateway_chat(platform::App& app, const KnowledgeAiSettings& settings,
                                                 const std::string& prompt, AnalysisDuration left) {
  auto status = gateway_bridge::gateway_status_snapshot(app);
  auto bridge = gateway_bridge::gateway_session_state(app).bridge_base();
  return call_gateway_chat_with(status, bridge, settings, prompt, left);
}

}  // namespace knowledge_ai
