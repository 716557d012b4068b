// A new user without a harness sees why on the start page: the binary is
// started with no working harness and nothing but the page is read.
#include <gtest/gtest.h>

#include "app_run.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(StartPageE2E, ShowsWhyTheHarnessDidNotStart) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    e2e::EnvList env;
    const char* shown;  // a part of the error text
  };
  const Case cases[] = {
      // An empty ZEL_BIN falls through to PATH, which holds no zel here.
      {"no zel on PATH", {{"ZEL_BIN", ""}, {"PATH", "/usr/bin:/bin"}}, "找不到 zel 运行环境"},
      {"ZEL_BIN names a missing file", {{"ZEL_BIN", "/nonexistent/zel"}}, "找不到 zel 运行环境"},
      {"harness exits at once", {{"ZEL_BIN", FAKE_HARNESS_PATH}, {"FAKE_HARNESS_MODE", "exit-silent"}}, "进程已退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir home;
    e2e::SessionOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"ZEL_HOME", (home / "zel").string()}};
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    auto session = e2e::Session::start(options);
    ASSERT_TRUE(session) << session.error();
    auto shown = (*session)->wait_for(
        "return document.body && document.body.dataset.error === '1' && "
        "getComputedStyle(document.querySelector('.spinner')).display === 'none' && "
        "document.getElementById('error').innerText;",
        20s);
    ASSERT_TRUE(shown) << shown.error();
    std::string text = shown->get<std::string>();
    EXPECT_TRUE(text.starts_with("本地服务启动失败：")) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  }
}

}  // namespace
