/*
 * Renders the session's chat models as a YAML patch that inserts one managed provider whose
 * baseURL is the loopback bridge. write_gateway_patch reads the bridge base, then holds
 * session_mutex while rendering so the models cannot change meanwhile. It skips the write when the
 * file already holds identical text; otherwise it writes a 0600 temporary file beside it and
 * renames that over the target. The boolean result tells callers whether the harness needs a
 * restart.
 */
#include "gateway_bridge/provider_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "gateway_bridge/gateway_state.h"
#include "mcp_config/yaml_value.h"
#include "support/files.h"
#include "zel_server/harness_paths.h"

namespace gateway_bridge {
namespace {

using mcp_config::YamlEntry;
using mcp_config::YamlValue;

YamlEntry entry(std::string key, YamlValue value) { return {YamlValue::from_text(std::move(key)), std::move(value)}; }
YamlValue text(std::string value) { return YamlValue::from_text(std::move(value)); }

// Keys go in ascending byte order inside every mapping.
YamlValue model_mapping(const GatewayModel& model) {
  // Every model accepts text; vision adds "image", so a vision model gets input [text, image].
  std::vector<YamlValue> input{text("text")};
  if (model.capabilities.vision) input.push_back(text("image"));
  std::string name = gateway_model_label(model);
  if (!model.capabilities.streaming) name += " · 非流式";
  // The id carries the same key that patch_document registers the provider under, followed by the
  // model id.
  return YamlValue::mapping({
      entry("contextWindow", YamlValue::from_uint(model.context_window_tokens)),
      entry("id", text("tavo-gateway:" + model.model_id)),
      entry("input", YamlValue::sequence(std::move(input))),
      entry("maxTokens", YamlValue::from_uint(model.max_output_tokens)),
      entry("name", text(std::move(name))),
  });
}

// Shape: a one-element sequence whose entry inserts one item; that item's config sets managed to
// true and holds the provider under its key.
YamlValue patch_document(const std::string& bridge_base, const std::vector<GatewayModel>& models) {
  std::vector<YamlValue> model_items;
  for (const auto& model : models) model_items.push_back(model_mapping(model));
  YamlValue provider = YamlValue::mapping({
      entry("api", text("openai-completions")),
      entry("apiKeyEnv", text("TAVO_GATEWAY_LOCAL_API_KEY")),
      entry("baseURL", text(bridge_base)),
      entry("displayName", text("Tavo Gateway")),
      entry("models", YamlValue::sequence(std::move(model_items))),
  });
  YamlValue item = YamlValue::mapping({
      entry("config", YamlValue::mapping({
                          entry("managed", YamlValue::from_bool(true)),
                          entry("providers", YamlValue::mapping({entry("tavo-gateway", std::move(provider))})),
                      })),
      entry("id", text("tavo-gateway-llm")),
      entry("name", text("@quorvane-ai/zel-llm-pi-ai")),
  });
  YamlValue patch_entry = YamlValue::mapping({entry("insert", YamlValue::sequence({std::move(item)}))});
  return YamlValue::sequence({std::move(patch_entry)});
}

}  // namespace

std::string gateway_model_label(const GatewayModel& model) {
  // With no channel the display name stands alone; otherwise "channel / " is prefixed unless
  // already present, e.g. channel "A" with display "x" gives "A / x", and display "A / x" stays "A
  // / x".
  if (model.channel_name.empty()) return model.display_name;
  std::string prefix = model.channel_name + " / ";
  if (model.display_name.starts_with(prefix)) return model.display_name;
  return prefix + model.display_name;
}

support::Result<std::string> gateway_patch_text(const std::string& bridge_base,
                                                const std::vector<GatewayModel>& models) {
  auto yaml = mcp_config::emit_yaml(patch_document(bridge_base, models));
  if (!yaml) return support::fail(fmt::format("生成 Tavo Gateway 模型配置失败: {}", yaml.error()));
  return *yaml;
}

support::Result<bool> write_gateway_patch(platform::App& app) {
  auto& state = gateway_session_state(app);
  auto bridge_base = state.bridge_base();
  // Without a bridge address there is nothing to put in baseURL, so this fails before taking the
  // session lock.
  if (!bridge_base) return support::fail("Tavo Gateway 本机桥接尚未启动");

  std::lock_guard lock(state.session_mutex);
  if (!state.session) return support::fail("Tavo Gateway 会话不可用");
  std::string content = TRY(gateway_patch_text(*bridge_base, state.session->models));

  std::filesystem::path path = zel_server::gateway_patch_path(app);
  // Unchanged text returns false without touching the file, so callers skip the harness restart;
  // an unreadable file falls through to a rewrite.
  if (auto current = support::read_file(path); current && *current == content) return false;

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return support::fail("Tavo Gateway 配置目录无效");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return support::fail(fmt::format("创建 Tavo Gateway 配置目录失败: {}", support::os_error_text(ec.value())));

  // Created 0600 from the first byte: the file names the bridge's path token.
  std::filesystem::path temporary = path;
  temporary.replace_extension("yml.tmp");
  ::unlink(temporary.c_str());
  // Any stale temporary was just unlinked, so O_EXCL with O_NOFOLLOW opens only a file this call
  // creates, never an existing file or a symlink at that name; the temporary shares the target's
  // folder for the rename.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::fail(fmt::format("写入 Tavo Gateway 配置失败: {}", support::os_error_text(errno)));
  auto written = support::write_all(fd, content);
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!written) return support::fail(fmt::format("写入 Tavo Gateway 配置失败: {}", written.error()));

  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return support::fail(fmt::format("提交 Tavo Gateway 配置失败: {}", support::os_error_text(errno)));
  return true;
}

}  // namespace gateway_bridge
