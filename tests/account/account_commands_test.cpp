// Sign-out, the account status command and the console page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/account_commands.h"
#include "account/account_hooks.h"
#include "account_fixture.h"

namespace account {
namespace {

using account_testing::session_of;

// Installs hooks that count the gateway resets and media wallet clears sign-out triggers, for the
// lifetime of each test.
class AccountCommandsTest : public account_testing::AccountFixture {
 protected:
  AccountCommandsTest() {
    set_gateway_reset_hook([this](platform::App&) { ++gateway_resets_; });
    set_media_wallet_clear_hook([this](platform::App&) { ++wallet_clears_; });
  }
  // Clearing the hooks keeps later tests from calling into this destroyed fixture's counters.
  ~AccountCommandsTest() override {
    set_gateway_reset_hook(nullptr);
    set_media_wallet_clear_hook(nullptr);
  }

  std::atomic<int> gateway_resets_{0};
  std::atomic<int> wallet_clears_{0};
};

TEST_F(AccountCommandsTest, SignOutForgetsTheSessionResetsWhatHangsOnItAndNotifies) {
  store(session_of("refresh-1"));
  cache_access_token(app_, "access-1");
  // A login is started first so the test can check that sign-out cancels it.
  ASSERT_NE(state().begin_login(), 0u);
  ASSERT_TRUE(account_logout(app_));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(state().generation, 1u);
  EXPECT_FALSE(state().valid_token(std::chrono::steady_clock::now()));
  EXPECT_FALSE(state().login_pending());
  EXPECT_EQ(gateway_resets_, 1);
  EXPECT_EQ(wallet_clears_, 1);
  auto evals = app_.calls_of("eval");
  // Two scripts are evaluated, and the second must carry the signed-out status.
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_NE(evals[1].detail.find(R"({"signedIn":false,"loginPending":false,"user":null})"), std::string::npos);

  // Already signed out: the same steps again.
  ASSERT_TRUE(account_logout(app_));
  // A second sign-out bumps the generation and runs the hooks and scripts again, so every count
  // doubles.
  EXPECT_EQ(state().generation, 2u);
  EXPECT_EQ(gateway_resets_, 2);
  EXPECT_EQ(wallet_clears_, 2);
  EXPECT_EQ(app_.calls_of("eval").size(), 4u);
}

TEST_F(AccountCommandsTest, ASignOutThatCannotDeleteTheFileStopsAfterForgettingTheToken) {
  // A directory with content at the session file's path makes the delete fail.
  std::filesystem::create_directories(session_file() / "inside");
  cache_access_token(app_, "access-1");
  auto failed = account_logout(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("退出登录失败: ")) << failed.error();
  // The token is already forgotten and the generation bumped, yet no hook or script runs after the
  // failure.
  EXPECT_EQ(state().generation, 1u);
  EXPECT_FALSE(state().valid_token(std::chrono::steady_clock::now()));
  EXPECT_EQ(gateway_resets_, 0);
  EXPECT_EQ(wallet_clears_, 0);
  EXPECT_TRUE(app_.calls_of("eval").empty());
}

TEST_F(AccountCommandsTest, StatusShowsTheStoredUser) {
  EXPECT_EQ(account_status_json(account_status(app_)).dump(), R"({"signedIn":false,"loginPending":false,"user":null})");
  // The stored user's fields are id, email, name and avatar URL, as the expected JSON shows.
  store({"r", {"u1", "a@b.c", "Ada", "https://a/p.png"}});
  EXPECT_EQ(account_status_json(account_status(app_)).dump(),
            R"({"signedIn":true,"loginPending":false,"user":{"id":"u1","email":"a@b.c","name":"Ada",)"
            R"("avatarUrl":"https://a/p.png"}})");
}

TEST_F(AccountCommandsTest, TheConsoleOpensInTheBrowser) {
  auto bin = dir_.path() / "bin";
  auto opened = dir_.path() / "opened";
  // With bin first on PATH, the console URL is expected to show up in the opened file.
  account_testing::put_browser_stub(bin, opened);
  {
    testing_support::EnvVarGuard path("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(account_open_console(app_));
  }
  EXPECT_EQ(account_testing::wait_for_text(opened), service_.origin() + "/console");

  // A PATH naming only a directory called empty leaves no browser to find, so opening fails with
  // the prefixed message.
  testing_support::EnvVarGuard nothing("PATH", (dir_.path() / "empty").string());
  auto failed = account_open_console(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("打开个人中心失败: ")) << failed.error();
}

}  // namespace
}  // namespace account
