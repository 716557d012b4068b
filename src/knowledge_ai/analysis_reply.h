#pragma once
#include <string>

namespace knowledge_ai {

// The answer of one analysis prompt and who gave it.
struct AnalysisReply {
  std::string text;      // trimmed, never empty
  std::string provider;  // "harness", "ollama" or "tavo-gateway"
  std::string model;     // a label of the model that answered
};

}  // namespace knowledge_ai
