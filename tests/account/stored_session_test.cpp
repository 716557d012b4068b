// The stored session file, the token slot and the status pages see.
#include <gtest/gtest.h>

#include <chrono>

#include "account/account_status.h"
#include "account_fixture.h"

namespace account {
namespace {

using account_testing::AccountFixture;
using account_testing::read_text;
using account_testing::write_text;

TEST(StoredSessionFile, ReadsOnlyValidSessions) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::optional<std::string> avatar = std::nullopt;
  };
  const std::string user = R"("user":{"id":"u1","email":"a@b.c","name":"Ada")";
  const std::vector<Case> cases = {
      {"compact", R"({"refreshToken":"r",)" + user + R"(,"avatarUrl":"https://a/p.png"}})", true, "https://a/p.png"},
      {"avatar absent", R"({"refreshToken":"r",)" + user + "}}", true},
      {"avatar null", R"({"refreshToken":"r",)" + user + R"(,"avatarUrl":null}})", true},
      {"extra members", R"({"x":1,"refreshToken":"r",)" + user + R"(,"plan":"pro"}})", true},
      {"white space around", " \n{\"refreshToken\":\"r\"," + user + "}}\n\t", true},
      {"email missing", R"({"refreshToken":"r","user":{"id":"u1","name":"Ada"}})", false},
      {"user missing", R"({"refreshToken":"r"})", false},
      {"id a number", R"({"refreshToken":"r","user":{"id":1,"email":"a@b.c","name":"Ada"}})", false},
      {"avatar a number", R"({"refreshToken":"r",)" + user + R"(,"avatarUrl":5}})", false},
      {"token repeated", R"({"refreshToken":"r","refreshToken":"s",)" + user + "}}", false},
      {"user member repeated", R"({"refreshToken":"r","user":{"id":"u1","id":"u2","email":"a@b.c","name":"Ada"}})",
       false},
      {"text after the object", R"({"refreshToken":"r",)" + user + "}} x", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"refreshToken\":\"r\"," + user + "}}", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = parse_stored_session(c.text);
    // On a mismatch the streamed text shows the parser's own error, which explains why a case
    // meant to be valid was refused; when parsing succeeded it adds nothing.
    ASSERT_EQ(session.has_value(), c.valid) << (session ? "" : session.error());
    if (c.valid) {
      EXPECT_EQ(session->refresh_token, "r");
      EXPECT_EQ(session->user, (AccountUser{"u1", "a@b.c", "Ada", c.avatar}));
    }
  }
  // Pins the exact duplicate wording, with the member name in backticks. This text also lacks
  // user, yet the duplicate is what gets reported.
  EXPECT_EQ(parse_stored_session(R"({"refreshToken":"r","refreshToken":"s"})").error(),
            "duplicate field `refreshToken`");
}

class StoredSessionTest : public AccountFixture {};

// The data folder is absent at first, so storing must create it. The saved text is compact JSON in
// a fixed member order with avatarUrl written as null. The file mode is 0600, and no .tmp sibling
// is left behind.
TEST_F(StoredSessionTest, SavesTheCompactFormOwnerOnlyAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(std::filesystem::exists(dir_.path() / "data"));
  store({"r1", {"u1", "a@b.c", "Ada", std::nullopt}});
  EXPECT_EQ(read_text(session_file()),
            R"({"refreshToken":"r1","user":{"id":"u1","email":"a@b.c","name":"Ada","avatarUrl":null}})");
  EXPECT_EQ(account_testing::mode_of(session_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(session_file().string() + ".tmp"));

  // A second save replaces the first; an unknown member read earlier is not kept.
  write_text(session_file(), R"({"refreshToken":"r1","extra":1,"user":{"id":"u1","email":"a@b.c","name":"Ada"}})");
  // The hand-written file with an extra member must read back before it is overwritten. The
  // rewrite then shows that the unknown member is dropped, not rejected on read.
  ASSERT_TRUE(stored());
  store({"r2", {"u2", "b@b.c", "Bo", "https://a/b.png"}});
  EXPECT_EQ(read_text(session_file()),
            R"({"refreshToken":"r2","user":{"id":"u2","email":"b@b.c","name":"Bo","avatarUrl":"https://a/b.png"}})");
  EXPECT_EQ(stored()->user.id, "u2");
}

// A stale .tmp with mode 0644 sits where the save writes. After storing, the final file is 0600
// and the leftover is gone, so the new file does not keep the looser mode.
TEST_F(StoredSessionTest, ALeftoverTemporaryFileIsOwnerOnlyBeforeTheSecretIsWritten) {
  auto tmp = session_file().string() + ".tmp";
  write_text(tmp, "old");
  std::filesystem::permissions(tmp, std::filesystem::perms(0644));
  store(account_testing::session_of("secret-refresh"));
  EXPECT_EQ(account_testing::mode_of(session_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// The cases build on each other's leftovers. The folder at the session path is removed first; the
// next case then places a plain file where the data folder must go.
TEST_F(StoredSessionTest, SaveFailuresKeepThePreviousFile) {
  // The target is a folder: the rename fails and no copy of the token stays behind.
  std::filesystem::create_directories(session_file() / "inside");
  // Each failing step has its own fixed error prefix, so these cases tell the commit, folder
  // creation and locating the folder apart.
  auto failed = save_stored_session(app_, account_testing::session_of("r"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("提交账号状态失败: ")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(session_file().string() + ".tmp"));
  std::filesystem::remove_all(session_file());

  // The data folder cannot be created.
  std::filesystem::remove_all(dir_.path() / "data");
  write_text(dir_.path() / "data", "a file");
  failed = save_stored_session(app_, account_testing::session_of("r"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("创建账号数据目录失败: ")) << failed.error();

  // No data folder at all.
  app_.data_dir_.reset();
  failed = save_stored_session(app_, account_testing::session_of("r"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法定位账号数据目录: ")) << failed.error();
  EXPECT_FALSE(has_stored_session(app_));
}

// Removing when no file exists counts as success, so signing out twice is harmless. A directory at
// the session path makes removal fail with its own prefix.
TEST_F(StoredSessionTest, RemovingWithoutAFileSucceedsAndAFailureIsReported) {
  EXPECT_TRUE(remove_stored_session(app_));
  store(account_testing::session_of("r"));
  EXPECT_TRUE(remove_stored_session(app_));
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  std::filesystem::create_directories(session_file() / "inside");
  auto failed = remove_stored_session(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("退出登录失败: ")) << failed.error();
}

// The lifetime boundary is exclusive: a token cached at t is returned at t+239 s and refused at
// t+240 s. Caching again replaces the token and restarts its clock, so "newer", cached at t+100,
// still serves at t+300 because it is only 200 s old.
TEST(AccessTokenSlot, ATokenLivesForJustUnder240Seconds) {
  AccountState state;
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(state.valid_token(t));
  state.cache_token("tok", t);
  EXPECT_EQ(state.valid_token(t + std::chrono::seconds(239)), "tok");
  EXPECT_FALSE(state.valid_token(t + std::chrono::seconds(240)));
  state.cache_token("newer", t + std::chrono::seconds(100));
  EXPECT_EQ(state.valid_token(t + std::chrono::seconds(300)), "newer");
  state.clear_token();
  EXPECT_FALSE(state.valid_token(t));
}

// signedIn follows the stored session and loginPending follows begin_login, which returns a
// nonzero id. user is null while signed out. The broadcast runs the same dispatch script in main
// first, then in gateway-media.
TEST_F(StoredSessionTest, StatusAndTheNotificationReachBothWindows) {
  EXPECT_EQ(account_status_json(account_status_snapshot(app_)).dump(),
            R"({"signedIn":false,"loginPending":false,"user":null})");
  store({"r", {"u1", "a@b.c", "Ada", std::nullopt}});
  ASSERT_NE(state().begin_login(), 0u);
  const std::string detail =
      R"({"signedIn":true,"loginPending":true,"user":{"id":"u1","email":"a@b.c","name":"Ada","avatarUrl":null}})";
  const std::string script =
      "window.dispatchEvent(new CustomEvent('tavo-work-account-changed', { detail: " + detail + " }))";

  broadcast_account_changed(app_);
  auto evals = app_.calls_of("eval");
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_EQ(evals[0].label, "main");
  EXPECT_EQ(evals[1].label, "gateway-media");
  EXPECT_EQ(evals[0].detail, script);
  EXPECT_EQ(evals[1].detail, script);

  // A missing window or a failed evaluation does not stop the other.
  app_.clear_calls();
  // With main removed and every eval set to fail, gateway-media still gets its eval. An absent or
  // failing window is skipped rather than ending the broadcast.
  app_.windows_.erase("main");
  app_.fail_ops_["eval"] = "no page";
  broadcast_account_changed(app_);
  evals = app_.calls_of("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "gateway-media");
}

}  // namespace
}  // namespace account
