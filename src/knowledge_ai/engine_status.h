#pragma once
// What the engine dialog can offer: the settings, the harness, the local
// Ollama models, the gateway, text recognition and the PaddleOCR runtime.
// Built fresh on every call; a missing engine shows as false or empty.
#include <functional>
#include <string>
#include <vector>

#include "gateway_bridge/gateway_records.h"
#include "knowledge_ai/ocr_runtime.h"
#include "knowledge_ai/settings.h"
#include "support/json.h"
#include "zel_server/harness_command.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr long kOllamaTagsConnectTimeoutMs = 900;
inline constexpr long kOllamaTagsTotalTimeoutMs = 3000;

struct KnowledgeEngineStatus {
  KnowledgeAiSettings settings;
  bool harness_available = false;
  bool ollama_available = false;
  std::vector<std::string> ollama_models;
  gateway_bridge::GatewayStatus gateway;
  bool vision_available = false;
  PaddleOcrStatus paddle_ocr;
};

support::Json to_json(const KnowledgeEngineStatus& status);

// The program exists, or is the bare "zel" left to the search path.
bool harness_program_available(const zel_server::HarnessCommand& command);

// The model names of GET {origin}/api/tags; empty on any failure.
std::vector<std::string> list_ollama_models(const std::string& origin);

// Never fails. `vision_available` says whether text recognition with its
// language data can be loaded.
KnowledgeEngineStatus probe_knowledge_engines(platform::App& app, const std::function<bool()>& vision_available);

}  // namespace knowledge_ai
