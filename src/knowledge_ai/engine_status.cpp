/*
 * Gathers what each knowledge engine can offer and turns it into JSON for the engine dialog.
 * probe_knowledge_engines loads the settings first, because the Ollama probe needs the configured
 * origin, then queries the harness, Ollama, gateway, PaddleOCR and vision checks in turn. Ollama
 * availability comes from the model list rather than from a separate probe.
 */
#include "knowledge_ai/engine_status.h"

#include <fmt/format.h>

#include "gateway_bridge/gateway_status.h"
#include "knowledge_ai/ollama_chat.h"
#include "support/http_bounded.h"
#include "support/json.h"
#include "zel_server/harness_command.h"

namespace knowledge_ai {

using support::Json;

support::Json to_json(const KnowledgeEngineStatus& status) {
  Json out = Json::object();
  out["settings"] = to_json(status.settings);
  out["harnessAvailable"] = status.harness_available;
  out["ollamaAvailable"] = status.ollama_available;
  out["ollamaModels"] = status.ollama_models;
  out["gateway"] = gateway_bridge::to_json(status.gateway);
  out["visionAvailable"] = status.vision_available;
  out["paddleOcr"] = to_json(status.paddle_ocr);
  return out;
}

bool harness_program_available(const zel_server::HarnessCommand& command) {
  if (command.program == "zel") return true;
  // The error_code overload makes a permission or I/O error read as "not available" instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::exists(command.program, ec);
}

std::vector<std::string> list_ollama_models(const std::string& origin) {
  support::HttpRequest request;
  request.url = fmt::format("{}/api/tags", origin);
  request.connect_timeout_ms = kOllamaTagsConnectTimeoutMs;
  request.total_timeout_ms = kOllamaTagsTotalTimeoutMs;
  // The body is capped at kOllamaBodyLimit, and the timeouts are 900 ms to connect and 3 s in all,
  // so a dead server cannot hold up the dialog; a too-large or half-read body is dropped rather
  // than parsed.
  auto response = support::http_request_bounded(std::move(request), kOllamaBodyLimit);
  if (!response || response->too_large || response->read_error) return {};
  if (response->head.status < 200 || response->head.status >= 300) return {};
  auto answer = support::parse_json(response->body);
  if (!answer || !answer->is_object()) return {};
  auto models = answer->find("models");
  if (models == answer->end() || !models->is_array()) return {};
  std::vector<std::string> names;
  // Entries that are not objects or lack a string name are skipped, so one bad entry does not
  // empty the list: [{"name":"a"},{}] gives ["a"].
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

KnowledgeEngineStatus probe_knowledge_engines(platform::App& app, const std::function<bool()>& vision_available) {
  KnowledgeEngineStatus status;
  status.settings = load_knowledge_ai_settings(app);
  status.harness_available = harness_program_available(zel_server::resolve_harness_command(app));
  status.ollama_models = list_ollama_models(status.settings.ollama_origin);
  status.gateway = gateway_bridge::gateway_status_snapshot(app);
  status.paddle_ocr = paddle_ocr_status(app);
  // A reachable server that lists no models, or answers in an unexpected shape, counts as
  // unavailable.
  status.ollama_available = !status.ollama_models.empty();
  status.vision_available = vision_available();
  return status;
}

}  // namespace knowledge_ai
