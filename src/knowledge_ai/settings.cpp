/*
 * Reads, validates and stores the knowledge-model settings as settings.json in the private
 * knowledge folder. Loading is lenient: a missing data folder, an unreadable file, bad JSON or a
 * bad field all fall back to the default settings. Saving is strict. The provider and OCR mode
 * must be listed words, the Ollama origin is reduced to a loopback http origin, the model names
 * are trimmed, and the gateway provider needs its model in the snapshot's list. Only then are the
 * normalized settings written to a 0600 file and returned, so the caller gets exactly what was
 * stored.
 */
#include "knowledge_ai/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "knowledge_ai/ocr_runtime.h"
#include "platform/api/app.h"
#include "support/files.h"
#include "support/strict_json.h"
#include "support/serde_text.h"
#include "support/utf8_text.h"
#include "support/url.h"

namespace knowledge_ai {
namespace fs = std::filesystem;

namespace {

// Checked only when saving; loading accepts any string for provider and OCR mode.
constexpr std::array<std::string_view, 5> kProviders = {"auto", "local", "ollama", "harness", "gateway"};
constexpr std::array<std::string_view, 3> kOcrModes = {"vision", "paddle", "auto"};
// The longest the trimmed Ollama model name may be; longer names are cut to this length rather
// than refused.
constexpr size_t kOllamaModelMaxChars = 120;

constexpr std::string_view kBadProvider = "不支持的知识模型提供方";
constexpr std::string_view kBadOcrMode = "不支持的 OCR 处理方式";
constexpr std::string_view kBadOrigin = "Ollama 地址格式无效";
constexpr std::string_view kNotLoopback = "Ollama 仅允许连接本机 http://127.0.0.1 地址";
constexpr std::string_view kExtraPath = "Ollama 地址不能包含额外路径";
constexpr std::string_view kNoGatewayModel = "请登录并选择可用的 Tavo Gateway 模型";

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool has_space_or_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto cp = support::code_point_at(text, i);
    if (cp.value < 0x20 || cp.value == 0x7F || (cp.value >= 0x80 && cp.value < 0xA0) ||
        support::is_unicode_space(cp.value))
      return true;
    i += cp.length;
  }
  return false;
}

// Only ASCII letters change, so bytes of multibyte characters are left as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Creates or truncates the file in place; it is 0600 before any byte lands.
support::Status write_private_file(const fs::path& path, std::string_view content) {
  // O_NOFOLLOW refuses a symbolic link at path, and the 0600 mode given here applies only when the
  // file is newly created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  (void)::fchmod(fd, 0600);
  auto written = support::write_all(fd, content);
  // A write error is reported ahead of a close error; close is still checked because it can report
  // a failed write.
  if (::close(fd) != 0 && written) return support::fail(support::os_error_text(errno));
  return written;
}

}  // namespace

support::Result<KnowledgeAiSettings> parse_knowledge_ai_settings(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "KnowledgeAiSettings"));
  KnowledgeAiSettings settings;
  struct Field {
    std::string_view key;
    std::string KnowledgeAiSettings::*member;
  };
  // Each known key fills one string member. Unknown keys are ignored and absent keys keep their
  // defaults, but a known key holding a non-string fails the whole parse.
  static constexpr Field kFields[] = {{"provider", &KnowledgeAiSettings::provider},
                                      {"ollamaOrigin", &KnowledgeAiSettings::ollama_origin},
                                      {"ollamaModel", &KnowledgeAiSettings::ollama_model},
                                      {"gatewayModel", &KnowledgeAiSettings::gateway_model},
                                      {"ocrProvider", &KnowledgeAiSettings::ocr_provider}};
  for (auto it = object->begin(); it != object->end(); ++it) {
    for (const auto& field : kFields)
      if (it.key() == field.key) settings.*field.member = TRY(support::read_string(it.value()));
  }
  return settings;
}

support::Json to_json(const KnowledgeAiSettings& s) {
  support::Json out = support::Json::object();
  out["provider"] = s.provider;
  out["ollamaOrigin"] = s.ollama_origin;
  out["ollamaModel"] = s.ollama_model;
  out["gatewayModel"] = s.gateway_model;
  out["ocrProvider"] = s.ocr_provider;
  return out;
}

support::Result<fs::path> knowledge_ai_settings_path(platform::App& app) {
  auto data = app.app_data_dir();
  if (!data) return support::fail(fmt::format("无法定位知识模型设置: {}", kNoDataDirText));
  return *data / "knowledge" / "settings.json";
}

KnowledgeAiSettings load_knowledge_ai_settings(platform::App& app) {
  auto path = knowledge_ai_settings_path(app);
  if (!path) return {};
  auto text = support::read_file(*path);
  if (!text) return {};
  auto json = support::parse_json_strict(*text);
  if (!json) return {};
  // A failed parse gives the defaults, not the fields read before the error.
  return parse_knowledge_ai_settings(*json).value_or(KnowledgeAiSettings{});
}

support::Result<std::string> normalize_ollama_origin(std::string_view typed) {
  std::string_view trimmed = support::trim_unicode(typed);
  // Refused outright: anything the parser would silently drop or re-encode.
  if (trimmed.empty() || has_space_or_control(trimmed)) return support::fail(std::string(kBadOrigin));
  support::CurlUrl url(curl_url());
  if (!url) return support::fail(std::string(kBadOrigin));
  std::string text(trimmed);
  // CURLU_NON_SUPPORT_SCHEME lets curl accept any scheme, so a wrong scheme reaches the loopback
  // message below rather than the format message.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return support::fail(std::string(kBadOrigin));
  if (support::url_part(url.get(), CURLUPART_USER) || support::url_part(url.get(), CURLUPART_PASSWORD) ||
      support::url_part(url.get(), CURLUPART_OPTIONS) || support::url_part(url.get(), CURLUPART_QUERY) ||
      support::url_part(url.get(), CURLUPART_FRAGMENT))
    return support::fail(std::string(kBadOrigin));
  auto scheme = support::url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || lower_ascii(*scheme) != "http") return support::fail(std::string(kNotLoopback));
  auto host = support::url_part(url.get(), CURLUPART_HOST);
  if (!host) return support::fail(std::string(kNotLoopback));
  std::string h = lower_ascii(*host);
  // Only these three hosts pass, compared in lower case, so "LOCALHOST" is accepted and stored as
  // "localhost".
  if (h != "127.0.0.1" && h != "localhost" && h != "[::1]") return support::fail(std::string(kNotLoopback));
  auto path = support::url_part(url.get(), CURLUPART_PATH);
  // A lone "/" is allowed because curl reports that path for an origin written without one.
  if (path && !path->empty() && *path != "/") return support::fail(std::string(kExtraPath));
  auto port = support::url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  return port ? fmt::format("http://{}:{}", h, *port) : fmt::format("http://{}", h);
}

support::Result<KnowledgeAiSettings> save_knowledge_ai_settings(platform::App& app,
                                                              const KnowledgeAiSettings& settings,
                                                              const GatewayModelsSnapshot& gateway) {
  if (!one_of(kProviders, settings.provider)) return support::fail(std::string(kBadProvider));
  if (!one_of(kOcrModes, settings.ocr_provider)) return support::fail(std::string(kBadOcrMode));
  KnowledgeAiSettings normalized = settings;
  normalized.ollama_origin = TRY(normalize_ollama_origin(settings.ollama_origin));
  normalized.ollama_model =
      std::string(support::first_scalars(support::trim_unicode(settings.ollama_model), kOllamaModelMaxChars));
  normalized.gateway_model = std::string(support::trim_unicode(settings.gateway_model));

  // Only the gateway provider needs its model checked. An empty snapshot function counts as no
  // models being available, so saving that provider then fails.
  if (normalized.provider == "gateway") {
    GatewayModels models = gateway ? gateway() : GatewayModels{};
    bool listed = std::find(models.model_ids.begin(), models.model_ids.end(), normalized.gateway_model) !=
                  models.model_ids.end();
    if (!models.available || !listed) return support::fail(std::string(kNoGatewayModel));
  }

  // All validation is done before this point, so a refused save leaves the disk unchanged.
  fs::path path = TRY(knowledge_ai_settings_path(app));
  // Passing the knowledge folder as both arguments creates it with mode 0700 when it is missing.
  auto folder = create_knowledge_folder(path.parent_path(), path.parent_path());
  if (!folder) return support::fail(fmt::format("创建知识模型设置目录失败: {}", folder.error()));
  std::string bytes;
  // dump may throw, and the exception is turned into an error text here rather than leaving the
  // function.
  try {
    bytes = to_json(normalized).dump(2);
  } catch (const std::exception& e) {
    return support::fail(fmt::format("序列化知识模型设置失败: {}", e.what()));
  }
  auto written = write_private_file(path, bytes);
  if (!written) return support::fail(fmt::format("保存知识模型设置失败: {}", written.error()));
  return normalized;
}

support::Result<support::Json> knowledge_ai_settings_save(platform::App& app, const support::Json& settings,
                                                        const GatewayModelsSnapshot& gateway) {
  // The page's JSON goes through the same parser as the stored file; the reply is the normalized
  // settings that were saved, not the input as sent.
  KnowledgeAiSettings parsed = TRY(parse_knowledge_ai_settings(settings));
  return to_json(TRY(save_knowledge_ai_settings(app, parsed, gateway)));
}

}  // namespace knowledge_ai
