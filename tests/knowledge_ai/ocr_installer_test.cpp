/*
 * Tests installing the OCR runtime. The installer fetches the uv archive from the URL and SHA-256
 * given in TAVO_UV_ARCHIVE_URL and TAVO_UV_ARCHIVE_SHA256, checks and unpacks it, runs uv to
 * create a Python environment and install the packages, runs a warm-up and then probes the
 * version. The uv and python3 it runs here are shell scripts. The uv script appends each command
 * line, with its cache and Python-install folders, to STUB_LOG so tests can compare exact
 * invocations, and the python3 script reports a version only after the warm-up has written its
 * marker. A local TestServer counts archive downloads; status probing, folder sizes and the
 * install-step wrapper are tested last.
 */
#include "knowledge_ai/ocr_installer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "app_updates/update_fixtures.h"
#include "knowledge_ai/install_step.h"
#include "knowledge_ai/ocr_runtime_fixture.h"
#include "knowledge_ai/runner_script.h"
#include "knowledge_ai/uv_release.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

using testing_support::EnvVarGuard;
using update_testing::make_tarball;
using update_testing::TestServer;

namespace {

// Logs its arguments and environment; "venv" makes the environment with the
// stub interpreter, "pip" can be told to fail or to wait for a file.
constexpr const char* kStubUv = R"(#!/bin/sh
echo "$* | $UV_CACHE_DIR | $UV_PYTHON_INSTALL_DIR" >> "$STUB_LOG"
case "$1" in
venv) mkdir -p "$6/bin" && cp "$STUB_PYTHON" "$6/bin/python3" && chmod 755 "$6/bin/python3" ;;
pip)
  mkdir -p "$UV_CACHE_DIR"
  if [ -n "$STUB_PIP_WAIT" ]; then while [ ! -f "$STUB_PIP_WAIT" ]; do sleep 0.02; done; fi
  if [ -n "$STUB_PIP_STDOUT" ]; then printf '%s' "$STUB_PIP_STDOUT"; exit 1; fi
  if [ -n "$STUB_PIP_FAIL" ]; then printf '  %s  ' "$STUB_PIP_FAIL" >&2; exit 1; fi ;;
esac
exit 0
)";

// The version probe answers once the warm-up has run.
constexpr const char* kStubPython = R"(#!/bin/sh
home=$(dirname "$0")/../..
if [ "$1" = "-c" ]; then
  if [ -z "$STUB_NO_VERSION" ] && [ -f "$home/warm" ]; then echo " 3.7.2 "; fi
  exit 0
fi
if [ "$2" = "--warmup" ]; then echo "$PADDLE_PDX_CACHE_HOME $PADDLE_PDX_MODEL_SOURCE" > "$home/warm"; exit 0; fi
exit 1
)";

std::string uv_tarball() {
  // The uvx entry must be ignored, and the uv entry carries mode 0755, which the first test
  // expects to find on tools/uv.
  return make_tarball({{"uv-x86_64-unknown-linux-gnu/uvx", "x"}, {"uv-x86_64-unknown-linux-gnu/uv", kStubUv, {}, 0755}});
}

constexpr const char* kArchivePath = "/releases/uv.tar.gz";

// A release server answering the archive path with the body.
void serve(TestServer& server, std::string body, int status = 200) {
  // The reason phrase only follows the status; tests pass 200 or 404.
  server.set(kArchivePath, {status, status == 200 ? "OK" : "Not Found", std::move(body)});
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : log_("STUB_LOG", (dir_ / "uv.log").string()),
        python_("STUB_PYTHON", (dir_ / "stub-python").string()) {
    app_.data_dir_ = dir_ / "data";
    // STUB_PYTHON names this file, and the venv script copies it into the environment as
    // bin/python3.
    testing_support::write_executable(dir_ / "stub-python", kStubPython);
  }
  std::filesystem::path runtime() const { return dir_ / "data/knowledge/ocr-runtime"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "uv.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Serves the archive with its right digest unless another is given.
  support::Result<knowledge_ai::PaddleOcrStatus> install_from(TestServer& server, std::string digest) {
    // Both variables are set only for the duration of this one call.
    EnvVarGuard url("TAVO_UV_ARCHIVE_URL", server.url(kArchivePath));
    EnvVarGuard sha("TAVO_UV_ARCHIVE_SHA256", digest);
    return knowledge_ai::install_paddle_ocr(app_);
  }
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
  EnvVarGuard log_, python_;
};

}  // namespace

TEST_F(InstallerTest, InstallsFromScratchThenRepairsWithoutDownloading) {
  std::string tarball = uv_tarball();
  TestServer server;
  serve(server, tarball);
  auto status = install_from(server, knowledge_ai::sha256_hex(tarball));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, "3.7.2");
  EXPECT_EQ(status->model, "PP-OCRv6-small · ONNX Runtime");
  EXPECT_GT(status->runtime_bytes, 0u);
  // The first run downloads the archive exactly once.
  EXPECT_EQ(server.hits(kArchivePath), 1);

  struct stat st;
  ASSERT_EQ(::stat((runtime() / "tools/uv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Neither the unpack folder nor the uv cache that the pip step creates may outlive a successful
  // install.
  EXPECT_FALSE(std::filesystem::exists(runtime() / "tools/unpack"));
  EXPECT_FALSE(std::filesystem::exists(runtime() / "cache"));
  EXPECT_EQ(support::read_file(runtime() / "runner.py").value(), knowledge_ai::kRunnerScript);
  // The warm-up script writes the PADDLE_PDX_CACHE_HOME and PADDLE_PDX_MODEL_SOURCE it saw, so
  // this checks the environment the installer gives it.
  EXPECT_EQ(support::read_file(runtime() / "warm").value(), (runtime() / "models").string() + " BOS\n");

  // Every log line ends with UV_CACHE_DIR and UV_PYTHON_INSTALL_DIR, which must point into the
  // runtime folder.
  std::string envs = " | " + (runtime() / "cache").string() + " | " + (runtime() / "python").string();
  std::string venv = "venv --python 3.12 --managed-python --no-project " + (runtime() / "venv").string() + envs;
  std::string pip = "pip install --python " + (runtime() / "venv/bin/python3").string() +
                    " paddleocr>=3.7,<3.8 onnxruntime>=1.22,<2 --only-binary :all: --no-progress" + envs;
  EXPECT_EQ(log_lines(), (std::vector<std::string>{venv, pip}));
  // Comparing the dump text also fixes the key order of the status JSON.
  EXPECT_EQ(knowledge_ai::to_json(*status).dump(),
            R"({"installed":true,"runtimeBytes":)" + std::to_string(status->runtime_bytes) +
                R"(,"version":"3.7.2","model":"PP-OCRv6-small · ONNX Runtime"})");

  // Again: uv and the environment are kept, the packages are installed again.
  auto again = install_from(server, knowledge_ai::sha256_hex(tarball));
  ASSERT_TRUE(again) << again.error();
  // The second run reuses tools/uv and the environment: there is no new download and no second
  // venv line, only pip again.
  EXPECT_EQ(server.hits(kArchivePath), 1);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{venv, pip, pip}));
}

TEST_F(InstallerTest, DownloadFailures) {
  std::string good = uv_tarball();
  // escaping tries to write outside the unpack folder; without_uv has a uv.d folder but no file
  // named uv, so the lookup must match the whole name.
  std::string escaping = make_tarball({{"../uv", kStubUv, {}, 0755}});
  std::string without_uv = make_tarball({{"uv-x/uvx", "x"}, {"uv-x/uv.d/readme", "x"}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::optional<std::string> digest;  // none: the body's own
    std::string error;                  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"digest mismatch", good, 200, std::string(64, 'a'), "OCR 组件下载校验失败，请重试"},
      {"HTTP error", "nope", 404, std::nullopt, "下载 OCR 组件管理器失败: "},
      {"not a tarball", "plain bytes", 200, std::nullopt, "解压 OCR 组件管理器失败: "},
      {"entry outside the folder", escaping, 200, std::nullopt, "解压 OCR 组件管理器失败: "},
      {"no uv inside", without_uv, 200, std::nullopt, "OCR 组件管理器压缩包不完整"},
  };
  for (const auto& c : cases) {
    TestServer server;
    serve(server, c.body, c.status);
    auto status = install_from(server, c.digest.value_or(knowledge_ai::sha256_hex(c.body)));
    ASSERT_FALSE(status) << c.name;
    // A message ending in ": " is followed by an underlying error whose text varies, so only the
    // prefix is compared.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(status.error().starts_with(c.error)) << c.name << ": " << status.error();
    else
      EXPECT_EQ(status.error(), c.error) << c.name;
    // A failed download leaves no uv in the tools folder or in data/knowledge; because every case
    // shares one fixture, this also covers anything earlier cases left.
    EXPECT_FALSE(std::filesystem::exists(runtime() / "tools/uv")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/knowledge/uv")) << c.name;
  }
  // uv never ran in any case.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(InstallerTest, WithoutAKnownDigestNothingIsFetchedAndRetryingIsNotOffered) {
  // This machine's archive is pinned; another target's is not.
  auto own = knowledge_ai::uv_archive_source();
  // A pinned digest is 64 characters long, the hex form of SHA-256.
  EXPECT_EQ(own.sha256.size(), 64u);
  EXPECT_TRUE(own.url.ends_with("/0.9.22/" + knowledge_ai::uv_archive_name())) << own.url;
  auto other = knowledge_ai::uv_archive_source("riscv64gc-unknown-linux-gnu");
  EXPECT_TRUE(other.sha256.empty());

  TestServer server;
  serve(server, uv_tarball(), 200);
  // The empty digest goes straight to install_uv, bypassing the environment variables.
  auto status = knowledge_ai::install_uv(runtime() / "tools", {server.url(kArchivePath), other.sha256});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), knowledge_ai::kUvUnavailableText);
  // The refusal comes before any request and before the tools folder is created.
  EXPECT_EQ(server.hits(kArchivePath), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime() / "tools"));
}

TEST_F(InstallerTest, StepFailuresAndTheSelfCheck) {
  // With uv already present the installer skips the download, so no archive variables are needed.
  testing_support::write_executable(runtime() / "tools/uv", kStubUv);  // present: no download
  // Three prefix characters and 1,997 letters make 2,000 characters.
  std::string long_error = "错误:" + std::string(1997, 'e');  // 2,000 characters
  {
    EnvVarGuard fail("STUB_PIP_FAIL", long_error);
    auto status = knowledge_ai::install_paddle_ocr(app_);
    ASSERT_FALSE(status);
    // The script pads the message with two spaces on each side; the error comes back trimmed and
    // cut to 900 characters (3 + 897), a count of characters and not bytes, since the prefix is
    // multi-byte in UTF-8.
    EXPECT_EQ(status.error(), "安装 PaddleOCR失败: 错误:" + std::string(897, 'e'));
  }
  {
    EnvVarGuard out("STUB_PIP_STDOUT", "only on stdout");
    // With stderr empty, the stdout text is used instead.
    EXPECT_EQ(knowledge_ai::install_paddle_ocr(app_).error(), "安装 PaddleOCR失败: only on stdout");
  }
  {
    EnvVarGuard no_version("STUB_NO_VERSION", "1");
    // Every step succeeds but the version probe prints nothing, so the self-check fails.
    EXPECT_EQ(knowledge_ai::install_paddle_ocr(app_).error(), "PaddleOCR 安装完成但自检未通过");
  }
  auto status = knowledge_ai::install_paddle_ocr(app_);
  ASSERT_TRUE(status) << status.error();
  // The runner script removed: not installed, though the environment works.
  std::filesystem::remove(runtime() / "runner.py");
  // The status needs runner.py as well as a working environment.
  EXPECT_FALSE(knowledge_ai::paddle_ocr_status(app_).installed);
}

TEST_F(InstallerTest, OneInstallationAtATime) {
  testing_support::write_executable(runtime() / "tools/uv", kStubUv);
  EnvVarGuard wait("STUB_PIP_WAIT", (dir_ / "go").string());
  // The first install blocks in its pip step until the go file exists.
  std::thread first([&] { EXPECT_TRUE(knowledge_ai::install_paddle_ocr(app_)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Two log lines, venv then pip, mean the first install has reached pip; the 20-second deadline
  // keeps a broken installer from hanging the test.
  while (log_lines().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This must run before go is written, while the first install still holds the installation.
  auto second = knowledge_ai::install_paddle_ocr(app_);
  std::ofstream(dir_ / "go") << "";
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "高质量 OCR 组件正在安装，请等待当前安装完成");
}

TEST(OcrRuntimeStatus, WithoutADataFolderAndFolderSizes) {
  testing_support::FakeApp app;
  // data_dir_ is left unset here, so the status is the not-installed default and the install
  // cannot locate its folder.
  auto status = knowledge_ai::paddle_ocr_status(app);
  EXPECT_EQ(knowledge_ai::to_json(status).dump(),
            R"({"installed":false,"runtimeBytes":0,"version":"","model":"PP-OCRv6-small"})");
  EXPECT_TRUE(knowledge_ai::knowledge_ocr_install(app).error().starts_with("无法定位高质量 OCR 组件目录: "));

  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  std::ofstream(dir / "a/b/f") << std::string(1000, 'x');
  std::ofstream(dir / "g") << std::string(24, 'x');
  std::filesystem::create_symlink("/etc/passwd-does-not-matter", dir / "link");
  uint64_t link_size = std::string("/etc/passwd-does-not-matter").size();
  // 1,000 + 24 file bytes, plus the symlink counted as the length of its target path; the target
  // is never followed, so it need not exist.
  EXPECT_EQ(knowledge_ai::folder_bytes(dir.path()), 1024u + link_size);
  // A missing folder counts as zero rather than as an error.
  EXPECT_EQ(knowledge_ai::folder_bytes(dir / "missing"), 0u);
}

TEST(InstallStep, StartFailureNamesTheLabel) {
  support::ProcessSpec spec;
  spec.program = "/nonexistent/uv";
  auto status = knowledge_ai::run_install_step(spec, "准备高质量 OCR 运行环境");
  ASSERT_FALSE(status);
  // The label starts the error and is followed by the system's text for the start failure.
  EXPECT_TRUE(status.error().starts_with("准备高质量 OCR 运行环境失败: No such file or directory")) << status.error();
}

// Each probe starts the runtime's interpreter, which imports the whole OCR
// package: calls at once share one probe, and its answer stays while the
// interpreter and the runner are the same files.
TEST(OcrRuntimeStatus, ProbedOnceWhileTheRuntimeIsUnchanged) {
  testing_support::TempDir dir;
  testing_support::FakeApp app;
  app.data_dir_ = dir.path();
  auto runtime = knowledge_ai::ocr_runtime_dir(app);
  ASSERT_TRUE(runtime) << runtime.error();
  auto probes = dir / "probes";
  // Each run of this interpreter appends one line to probes and prints a padded version.
  testing_support::write_executable(knowledge_ai::runtime_python(*runtime),
                                    "#!/bin/sh\necho probe >> '" + probes.string() + "'\necho ' 3.1.0 '\n");
  testing_support::write_stub_runner(*runtime, "exit 0\n");
  auto probe_count = [&] {
    std::ifstream in(probes);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };

  std::vector<std::thread> calls;
  std::atomic<int> installed{0};
  for (int i = 0; i < 40; ++i)
    calls.emplace_back([&] { installed += knowledge_ai::paddle_ocr_status(app).installed ? 1 : 0; });
  for (auto& t : calls) t.join();
  EXPECT_EQ(installed, 40);
  EXPECT_EQ(probe_count(), 1);

  // A changed runner file invalidates the cached answer, so the next call probes again, and the
  // version comes back trimmed.
  testing_support::write_stub_runner(*runtime, "exit 0 # a new runner\n");
  EXPECT_EQ(knowledge_ai::paddle_ocr_status(app).version, "3.1.0");
  EXPECT_EQ(probe_count(), 2);
  EXPECT_TRUE(knowledge_ai::paddle_ocr_status(app).installed);
  // With the files unchanged, the answer comes from the cache.
  EXPECT_EQ(probe_count(), 2);
  // fresh=true probes even though nothing changed.
  EXPECT_TRUE(knowledge_ai::paddle_ocr_status(app, /*fresh=*/true).installed);
  EXPECT_EQ(probe_count(), 3);
}
