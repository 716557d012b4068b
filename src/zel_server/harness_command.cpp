/*
 * Chooses which program runs the harness and builds its full launch. resolve_harness_command
 * prefers a valid UTF-8 ZEL_BIN, then a bundled node binary plus wrapper script found relative to
 * the resource folder, then a bare "zel". build_harness_launch turns that command into a process
 * spec with the web-server arguments, piped output, a process group of its own, and two
 * environment variables.
 */
#include "zel_server/harness_command.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "support/files.h"
#include "zel_server/bridge_key.h"
#include "support/console.h"
#include "zel_server/harness_paths.h"
#include "zel_server/process_ops.h"

namespace zel_server {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Paths that are not valid UTF-8 are converted lossily, so the text may not name the exact file.
std::string path_text(const std::filesystem::path& path) { return support::utf8_lossy(path.native()); }

}  // namespace

HarnessCommand resolve_harness_command(platform::App& app) {
  if (const char* bin = std::getenv("ZEL_BIN"); bin && *bin && support::is_valid_utf8(bin))
    return HarnessCommand{bin, {}};
  if (auto resources = app.resource_dir()) {
    auto node = *resources / "../runtime/node/bin/node";
    auto wrapper = *resources / "../runtime/zel/tavo-work-zel-wrapper.mjs";
    // Both must be regular files; if either is missing, the bundled runtime is skipped entirely.
    if (names_regular_file(node) && names_regular_file(wrapper)) {
      auto folder = node.has_parent_path() ? node.parent_path() : node;
      support::print_stdout_line(fmt::format("[zel] using bundled runtime: {}", path_text(folder)));
      return HarnessCommand{path_text(node), {path_text(wrapper)}};
    }
  }
  return HarnessCommand{"zel", {}};
}

support::ProcessSpec build_harness_launch(platform::App& app, const HarnessCommand& command, uint16_t port) {
  support::ProcessSpec spec;
  spec.program = command.program;
  for (const auto& arg : command.args) push_command_arg(spec, arg);
  push_command_arg(spec, std::string("web"));
  auto patch = gateway_patch_path(app);
  // --patch is passed only when the patch path names a regular file.
  if (names_regular_file(patch)) {
    push_command_arg(spec, std::string("--patch"));
    push_command_arg(spec, patch);
  }
  push_command_arg(spec, std::string("--no-open"));
  push_command_arg(spec, std::string("--port"));
  push_command_arg(spec, std::to_string(port));
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  // What the harness starts goes with it: every stop kills the group, and a
  // crash of ours takes the harness down too.
  spec.new_process_group = true;
  spec.die_with_parent = true;
  set_command_env(spec, "ZEL_HOME", harness_home_dir(app).string());
  // The bridge key reaches the child through its environment, never its argument list.
  set_command_env(spec, "TAVO_GATEWAY_LOCAL_API_KEY", local_bridge_key());
  return spec;
}

std::string runtime_dir_text(platform::App& app) {
  if (auto resources = app.resource_dir()) return path_text(*resources / "../runtime");
  return "无法解析资源目录";
}

}  // namespace zel_server
