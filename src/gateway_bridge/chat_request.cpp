/*
 * Inspects and rewrites chat-completion JSON for the upstream. prepare_gateway_request validates a
 * client body, maps its model name to a session model and strips members that model cannot use.
 * request_wants_stream reads the stream flag, and the relay compares it on the client body and the
 * forwarded body to decide whether to call completion_to_sse. completion_to_sse turns one whole
 * answer into stream events. parse_time_budget reads the budget header's milliseconds.
 */
#include "gateway_bridge/chat_request.h"

#include <charconv>

#include "support/json.h"

namespace gateway_bridge {
namespace {

using nlohmann::json;

// Turns a parse failure into an empty optional, dropping the error text.
std::optional<json> parse(std::string_view text) {
  auto value = support::parse_json<json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json chunk_record(const json& answer, json choices, json usage) {
  // operator[] on a const json requires the key to exist, so missing members become null through
  // contains.
  auto member = [&](const char* name) { return answer.contains(name) ? answer[name] : json(nullptr); };
  return json{{"choices", std::move(choices)}, {"created", member("created")}, {"id", member("id")},
              {"model", member("model")},      {"object", "chat.completion.chunk"}, {"usage", std::move(usage)}};
}

}  // namespace

support::Result<std::chrono::milliseconds> parse_time_budget(std::string_view text) {
  // from_chars rejects a leading '+', so it is removed first: "+1500" gives 1500 ms.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars would accept "-5", so the digit check rejects signs and empty text. Values outside
  // 1..kMaxBudgetMs and overflow (a nonzero ec) fail too, as does "0".
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > kMaxBudgetMs)
    return support::fail("知识分析时间预算无效");
  return std::chrono::milliseconds(value);
}

// Searches the whole value recursively, not only the messages. Example:
// {"messages":[{"content":[{"type":"image_url"}]}]} is true.
bool contains_image_input(const json& value) {
  if (value.is_array()) {
    for (const auto& element : value)
      if (contains_image_input(element)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  if (auto type = value.find("type"); type != value.end() && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "image" || name == "image_url" || name == "input_image") return true;
  }
  if (value.contains("image_url")) return true;
  for (const auto& [key, member] : value.items())
    if (contains_image_input(member)) return true;
  return false;
}

// A missing flag, an unparsable body or a non-boolean such as "true" in quotes all give false.
bool request_wants_stream(std::string_view body) {
  auto value = parse(body);
  if (!value || !value->is_object()) return false;
  auto stream = value->find("stream");
  return stream != value->end() && stream->is_boolean() && stream->get<bool>();
}

support::Result<std::string> prepare_gateway_request(std::string_view body, const std::vector<GatewayModel>& models) {
  auto parsed = parse(body);
  if (!parsed) return support::fail("Tavo Gateway 请求不是有效 JSON");
  json request = std::move(*parsed);
  if (!request.is_object()) return support::fail("Tavo Gateway 请求必须是对象");
  auto model_member = request.find("model");
  if (model_member == request.end() || !model_member->is_string()) return support::fail("Tavo Gateway 请求缺少模型");
  std::string_view wanted = model_member->get_ref<const std::string&>();
  // A name with the prefix and the bare id select the same model. The first model with that id
  // wins.
  if (wanted.starts_with(kModelPrefix)) wanted.remove_prefix(kModelPrefix.size());
  const GatewayModel* model = nullptr;
  for (const auto& candidate : models)
    if (candidate.model_id == wanted) {
      model = &candidate;
      break;
    }
  if (!model) return support::fail("Tavo Gateway 模型不可用");

  bool has_image = contains_image_input(request);
  // The upstream always receives the bare id.
  request["model"] = model->model_id;
  const GatewayCapabilities& can = model->capabilities;
  if (!can.streaming) {
    // The flag is set to false rather than removed, and stream_options goes with it.
    request["stream"] = false;
    request.erase("stream_options");
  }
  // The edits are on a local copy, so failing after them discards nothing.
  if (has_image && !can.vision) return support::fail("此 Tavo Gateway 模型不支持图片输入");
  if (!can.tools) {
    request.erase("tools");
    request.erase("tool_choice");
    request.erase("parallel_tool_calls");
  }
  if (!can.json_schema) request.erase("response_format");
  // With its default handler, dump throws on strings that are not valid UTF-8.
  try {
    return request.dump();
  } catch (const json::exception&) {
    return support::fail("无法编码 Tavo Gateway 请求");
  }
}

support::Result<std::string> completion_to_sse(std::string_view body) {
  auto parsed = parse(body);
  if (!parsed) return support::fail("Gateway 非流式响应格式无效");
  const json& answer = *parsed;
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
      answer["choices"].empty())
    return support::fail("Gateway 非流式响应缺少结果");

  // The first event carries each choice's whole message as its delta. The second carries empty
  // deltas with the finish reasons.
  json first = json::array();
  json second = json::array();
  size_t position = 0;
  for (const auto& choice : answer["choices"]) {
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object())
      return support::fail("Gateway 非流式响应缺少消息");
    json delta = choice["message"];
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      size_t call_index = 0;
      for (auto& call : *calls) {
        if (!call.is_object()) return support::fail("Gateway 工具调用响应格式无效");
        // Indices are renumbered in order, overwriting any existing ones: three calls get 0, 1 and
        // 2.
        call["index"] = call_index++;
      }
    }
    // A choice without an index gets its position, so two such choices get 0 and 1.
    json index = choice.contains("index") ? choice["index"] : json(position);
    json finish = choice.contains("finish_reason") ? choice["finish_reason"] : json(nullptr);
    first.push_back(json{{"delta", std::move(delta)}, {"finish_reason", nullptr}, {"index", index}});
    second.push_back(json{{"delta", json::object()}, {"finish_reason", std::move(finish)}, {"index", index}});
    ++position;
  }
  json usage = answer.contains("usage") ? answer["usage"] : json(nullptr);
  auto event = [](const json& record) {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return "data: " + record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
  };
  // One choice yields four events: the content, the finish reasons, usage with empty choices, then
  // "[DONE]".
  return event(chunk_record(answer, std::move(first), nullptr)) +
         event(chunk_record(answer, std::move(second), nullptr)) +
         event(chunk_record(answer, json::array(), std::move(usage))) + "data: [DONE]\n\n";
}

}  // namespace gateway_bridge
