/*
 * Builds or repairs the private PaddleOCR runtime folder in a fixed order of steps, and any
 * failing step ends the run with that step's text. install makes the folder first. It then fetches
 * uv into tools only when it is absent, and creates the managed venv only when its interpreter is
 * missing. After that it runs the pinned pip install on every call, rewrites the runner script,
 * runs its warm-up and finally asks for a fresh status. A process-wide mutex taken with
 * try_to_lock makes a second concurrent call fail at once with the busy text instead of waiting.
 */
#include "knowledge_ai/ocr_installer.h"

#include <mutex>

#include <fmt/format.h>

#include "knowledge_ai/install_step.h"
#include "knowledge_ai/runner_script.h"
#include "knowledge_ai/uv_release.h"
#include "support/files.h"

namespace knowledge_ai {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPythonVersion = "3.12";
constexpr std::string_view kPaddleRequirement = "paddleocr>=3.7,<3.8";
constexpr std::string_view kOnnxRequirement = "onnxruntime>=1.22,<2";
constexpr std::string_view kBusyText = "高质量 OCR 组件正在安装，请等待当前安装完成";

std::mutex g_install_mutex;

// Every uv step gets the same environment, so uv's cache and the interpreters it downloads stay
// inside dir, and the cache can be removed at the end.
support::ProcessSpec uv_command(const fs::path& dir, std::vector<std::string> args) {
  support::ProcessSpec spec;
  spec.program = (dir / "tools" / "uv").string();
  spec.args = std::move(args);
  spec.env_set = {{"UV_CACHE_DIR", (dir / "cache").string()}, {"UV_PYTHON_INSTALL_DIR", (dir / "python").string()}};
  return spec;
}

support::Result<PaddleOcrStatus> install(platform::App& app) {
  fs::path dir = TRY(ocr_runtime_dir(app));
  auto created = create_knowledge_folder(dir.parent_path(), dir);
  if (!created) return support::fail(fmt::format("创建 OCR 组件目录失败: {}", created.error()));

  // Skipped when the uv executable already exists, so a repair run reuses it.
  if (!regular_file_exists(dir / "tools" / "uv")) TRY(install_uv(dir / "tools", uv_archive_source()));

  fs::path python = runtime_python(dir);
  // The venv is created only when its interpreter is missing, but the pip step below runs on every
  // call, so a repair re-checks the pinned requirements against an existing venv.
  if (!regular_file_exists(python))
    TRY(run_install_step(uv_command(dir, {"venv", "--python", std::string(kPythonVersion), "--managed-python",
                                          "--no-project", (dir / "venv").string()}),
                         "准备高质量 OCR 运行环境"));
  // --only-binary :all: stops pip from building any package from source; the version ranges keep
  // installs within one minor release of PaddleOCR.
  TRY(run_install_step(uv_command(dir, {"pip", "install", "--python", python.string(), std::string(kPaddleRequirement),
                                        std::string(kOnnxRequirement), "--only-binary", ":all:", "--no-progress"}),
                       "安装 PaddleOCR"));

  fs::path runner = runtime_runner(dir);
  // Written on every run, so an older runner script is replaced by the one built into this
  // program.
  auto written = support::write_file(runner, kRunnerScript);
  if (!written) return support::fail(fmt::format("写入 OCR 适配器失败: {}", written.error()));

  // The warm-up uses the same interpreter and environment as recognition does, so the models it
  // loads under the models folder are the ones later runs find.
  support::ProcessSpec warmup;
  warmup.program = python.string();
  warmup.args = {runner.string(), "--warmup"};
  warmup.env_set = runner_environment(dir);
  TRY(run_install_step(std::move(warmup), "下载并初始化 PaddleOCR 轻量模型"));

  std::error_code ec;
  // The cache is removed only after every step has passed, so a failed attempt leaves it for the
  // next one; an error while removing it is ignored.
  fs::remove_all(dir / "cache", ec);
  // fresh forces a new version probe even when the interpreter and runner stamps match a cached
  // answer.
  PaddleOcrStatus status = paddle_ocr_status(app, /*fresh=*/true);
  if (!status.installed) return support::fail("PaddleOCR 安装完成但自检未通过");
  return status;
}

}  // namespace

support::Result<PaddleOcrStatus> install_paddle_ocr(platform::App& app) {
  // With try_to_lock, a concurrent caller gets the busy text immediately rather than blocking
  // until the running installation ends.
  std::unique_lock lock(g_install_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return support::fail(std::string(kBusyText));
  return install(app);
}

support::Result<support::Json> knowledge_ocr_install(platform::App& app) {
  return to_json(TRY(install_paddle_ocr(app)));
}

}  // namespace knowledge_ai
