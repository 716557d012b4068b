#pragma once
// The knowledge-model settings: the analysis engine and the OCR mode, kept in
// "knowledge/settings.json" and read afresh by every user.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge_ai {

struct KnowledgeAiSettings {
  std::string provider = "auto";
  std::string ollama_origin = "http://127.0.0.1:11434";
  std::string ollama_model;
  std::string gateway_model;
  std::string ocr_provider = "auto";
};

// What the save check needs of the gateway session: whether it is usable and
// the model ids of its catalog.
struct GatewayModels {
  bool available = false;
  std::vector<std::string> model_ids;
};
using GatewayModelsSnapshot = std::function<GatewayModels()>;

// Reads an object by the settings rules: missing keys take their defaults,
// other keys are skipped, a present key must hold a string.
[[nodiscard]] support::Result<KnowledgeAiSettings> parse_knowledge_ai_settings(const support::Json& value);
support::Json to_json(const KnowledgeAiSettings& settings);

// "无法定位知识模型设置: {}" when the data folder cannot be named.
[[nodiscard]] support::Result<std::filesystem::path> knowledge_ai_settings_path(platform::App& app);

// Never fails: a missing or damaged file gives the defaults.
KnowledgeAiSettings load_knowledge_ai_settings(platform::App& app);

// Checks and normalises the settings, writes the file (mode 0600 from its
// first byte) and gives what was written.
[[nodiscard]] support::Result<KnowledgeAiSettings> save_knowledge_ai_settings(platform::App& app,
                                                                            const KnowledgeAiSettings& settings,
                                                                            const GatewayModelsSnapshot& gateway);

// The job of the page command `knowledge_ai_settings_save`: `settings` is the
// command's argument; the answer is the saved settings.
[[nodiscard]] support::Result<support::Json> knowledge_ai_settings_save(platform::App& app, const support::Json& settings,
                                                                      const GatewayModelsSnapshot& gateway);

// The origin check on its own: the parsed origin, or the message of the first
// check that fails.
[[nodiscard]] support::Result<std::string> normalize_ollama_origin(std::string_view typed);

}  // namespace knowledge_ai
