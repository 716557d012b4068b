// The real binary with its page rules' folder on a full disk: the harness
// page either has its rules kept elsewhere, or is not shown and the start
// page says why. Either way another port of 127.0.0.1, which the harness
// page reaches by an image, a fetch and a frame that fetches too, is sent no
// session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "small_disk.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the harness page asks of the other port as it loads.
constexpr const char* kReachingScript =
    "new Image().src = '{{FOREIGN}}/probe/image';"
    "fetch('{{FOREIGN}}/probe/fetch', {mode: 'no-cors', credentials: 'include'}).catch(function () {});"
    "var f = document.createElement('iframe'); f.src = '{{FOREIGN}}/pages/probe.html';"
    "document.body.appendChild(f);";
constexpr const char* kProbePage =
    "<!doctype html><html><body><script>"
    "fetch('/probe/framed-fetch', {credentials: 'include'}).catch(function () {});"
    "</script></body></html>";
const std::vector<std::string> kProbes = {"/probe/image", "/probe/fetch", "/pages/probe.html", "/probe/framed-fetch"};

class PageRulesOnAFullDiskE2E : public e2e::HarnessPageTest {
 protected:
  void SetUp() override {
    e2e::HarnessPageTest::SetUp();
    if (IsSkipped()) return;
    disk_ = std::make_unique<e2e::SmallDisk>(home_.root() / "full");
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    // The data folder's rules folder is a link onto the full disk.
    fs::create_directories(disk_->path() / "content-rules");
    fs::create_directories(home_.data() / "com.tavowork.mac" / "webkit");
    fs::create_directory_symlink(disk_->path() / "content-rules",
                                 home_.data() / "com.tavowork.mac" / "webkit" / "content-rules");
    for (const char* folder : {"run", "tmp"}) fs::create_directories(disk_->path() / folder);
    ASSERT_TRUE(disk_->fill());
    e2e::write_text(home_.root() / "pages" / "probe.html", kProbePage);
  }

  support::Result<std::unique_ptr<e2e::Session>> start(const e2e::EnvList& env) {
    auto options = home_.options();
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.env.emplace_back("FAKE_HARNESS_PAGES", (home_.root() / "pages").string());
    options.env.emplace_back("FAKE_HARNESS_RECORD", record().string());
    options.env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", kReachingScript);
    return e2e::Session::start(options);
  }

  // A runtime folder of the user's own, off the full disk.
  fs::path runtime_folder() const {
    const fs::path runtime = home_.root() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return runtime;
  }

  // The app with `runtime` as its runtime folder, its harness page shown.
  void start_with_runtime_folder(const fs::path& runtime) {
    auto s = start({{"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
    auto shown = e2e::wait_for_harness_page(*session_);
    ASSERT_TRUE(shown) << shown.error();
  }

  fs::path record() const { return home_.root() / "harness-record"; }
  std::string record_text() const { return e2e::read_text(record()); }

  // The private folders of the page rules under `parent`.
  static std::vector<fs::path> rules_folders(const fs::path& parent) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec))
      if (entry.path().filename().string().starts_with("tavo-rizo-rules-")) found.push_back(entry.path());
    return found;
  }

  std::unique_ptr<e2e::SmallDisk> disk_;
};

TEST_F(PageRulesOnAFullDiskE2E, RulesKeptInAPrivateFolderKeepTheSessionFromOtherPorts) {
  const fs::path runtime = runtime_folder();
  ASSERT_NO_FATAL_FAILURE(start_with_runtime_folder(runtime));
  auto state = session_->execute("return document.getElementById('cookie-state').textContent;");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "signed-in") << "the harness page has its own cookie";

  for (const auto& probe : kProbes)
    EXPECT_TRUE(e2e::poll_until(
        [&] { return record_text().find("foreign-request\t" + probe + "\n") != std::string::npos; }, 15s))
        << probe << " never reached the other port\n"
        << record_text();
  EXPECT_EQ(record_text().find("foreign-cookie"), std::string::npos) << record_text();

  // Kept in one fresh folder of the runtime folder's that only the user may enter.
  auto folders = rules_folders(runtime);
  ASSERT_EQ(folders.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(folders[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::is_empty(folders[0]));

  // The run's folder goes with the run: closing main ends it.
  (void)session_->command("DELETE", "window");
  EXPECT_TRUE(e2e::poll_until([&] { return rules_folders(runtime).empty(); }, 15s));
}

// A signal ends the app from a thread of its own, past its main loop's
// exit: the run's folder goes that way too.
TEST_F(PageRulesOnAFullDiskE2E, ThePrivateRulesFolderGoesWithASignalsQuit) {
  struct Quit {
    const char* name;
    int signal;
    bool whole_group;
  } quits[] = {{"Ctrl-C to the group", SIGINT, true}, {"SIGTERM to the app", SIGTERM, false}};
  for (const auto& quit : quits) {
    SCOPED_TRACE(quit.name);
    const fs::path runtime = runtime_folder();
    ASSERT_NO_FATAL_FAILURE(start_with_runtime_folder(runtime));
    ASSERT_EQ(rules_folders(runtime).size(), 1u);

    const pid_t app = e2e::app_pid_for(home_.data());
    ASSERT_GT(app, 0);
    ASSERT_EQ(::kill(quit.whole_group ? -::getpgid(app) : app, quit.signal), 0);
    ASSERT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(app); }, 20s)) << "the app did not end";
    session_.reset();
    EXPECT_TRUE(rules_folders(runtime).empty());
  }
}

TEST_F(PageRulesOnAFullDiskE2E, WithNowhereToKeepTheRulesTheStartPageSaysWhy) {
  // The runtime and the temporary folder on the full disk too.
  auto s = start({{"XDG_RUNTIME_DIR", (disk_->path() / "run").string()}, {"TMPDIR", (disk_->path() / "tmp").string()}});
  ASSERT_TRUE(s) << s.error();
  session_ = std::move(*s);
  auto shown = session_->wait_for(
      "return document.body && document.body.dataset.error === '1' && document.getElementById('error').innerText;",
      30s);
  ASSERT_TRUE(shown) << shown.error() << "\n" << record_text();
  std::string text = shown->get<std::string>();
  // Says what failed: the local service started.
  EXPECT_TRUE(text.starts_with("页面保护规则未能启用：\n\n无法保存页面保护规则。")) << text;
  EXPECT_EQ(text.find("本地服务启动失败"), std::string::npos) << text;
  for (const std::string& part :
       {std::string("无法保存页面保护规则"), std::string("没有打开 zel 页面"),
        "数据文件夹 " + (home_.data() / "com.tavowork.mac").string(), "临时文件夹 " + (disk_->path() / "tmp").string(),
        std::string("重新启动"), std::string("原始错误")})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  // Given time to go wrong: the harness is asked for nothing, the other port
  // hears nothing, and no folder is left behind.
  std::this_thread::sleep_for(2s);
  auto url = session_->current_url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "tavo://localhost/index.html");
  auto harness = e2e::HarnessRecord::read(record());
  EXPECT_GT(harness.port, 0) << record_text();
  EXPECT_TRUE(harness.requests.empty()) << record_text();
  EXPECT_EQ(record_text().find("foreign-request"), std::string::npos) << record_text();
  for (const char* folder : {"run", "tmp"}) EXPECT_TRUE(rules_folders(disk_->path() / folder).empty()) << folder;
}

}  // namespace
