// Access tokens: the cache, the refresh against a fake account service, its
// answers, revocation, races with a sign-out, and device registration.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>

#include "account/account_commands.h"
#include "account/account_hooks.h"
#include "account/account_http.h"
#include "account/device_registration.h"
#include "account/token_refresh.h"
#include "account_fixture.h"
#include "support/json.h"

namespace account {
namespace {

using account_testing::mode_of;
using account_testing::session_of;
using support::Json;
using testing_support::FakeAccountService;

// Paths on the fake service whose recorded requests the tests inspect.
constexpr const char* kRefreshPath = "/api/desktop-auth/refresh";
constexpr const char* kDevicePath = "/api/desktop/device";

// Builds a successful refresh reply: new access and refresh tokens, a user whose email is derived
// from the id, a null avatar and expiresIn 900. A caller can pass its own user_id to check that
// the stored user is replaced by the one in the reply.
std::string refresh_answer(const std::string& access, const std::string& refresh, const std::string& user_id = "u-1") {
  return Json{{"accessToken", access},
              {"refreshToken", refresh},
              {"user", {{"id", user_id}, {"email", user_id + "@example.com"}, {"name", "Ada"}, {"avatarUrl", nullptr}}},
              {"expiresIn", 900}}
      .dump();
}

// Writes past `bytes` fail for the whole process, as on a full disk.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and keeps the hard one. SIGXFSZ is ignored first, so an oversized
  // write fails with an error instead of ending the test process. The limit applies to the whole
  // process, so writes from every thread are capped while this object lives.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Puts back the limit and the SIGXFSZ handler the constructor saved, so later code can write
  // files normally again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// Installs counting hooks for gateway reset, gateway sync and media-wallet clear, so tests can
// count what a sign-out or a startup refresh triggered. The counters are atomic because some
// refreshes run on std::async threads.
class TokenRefreshTest : public account_testing::AccountFixture {
 protected:
  TokenRefreshTest() {
    set_gateway_reset_hook([this](platform::App&) { ++gateway_resets_; });
    set_gateway_sync_hook([this](platform::App&) { ++gateway_syncs_; });
    set_media_wallet_clear_hook([this](platform::App&) { ++wallet_clears_; });
  }
  // Unsets the hooks, so no hook still refers to this fixture's counters once it is destroyed.
  ~TokenRefreshTest() override {
    set_gateway_reset_hook(nullptr);
    set_gateway_sync_hook(nullptr);
    set_media_wallet_clear_hook(nullptr);
  }

  std::atomic<int> gateway_resets_{0};
  std::atomic<int> gateway_syncs_{0};
  std::atomic<int> wallet_clears_{0};
};

// The refresh sends the old refresh token as JSON with no Authorization header, then stores the
// rotated token and the user from the reply. Device registration follows with the new access token
// as bearer. The test waits for that request rather than reading it at once.
TEST_F(TokenRefreshTest, ARefreshRotatesTheStoredTokenCachesTheNewOneAndRegistersTheDevice) {
  store(session_of("refresh-1"));
  service_.answer_refresh({200, refresh_answer("access-2", "refresh-2", "u-9")});
  auto token = account_access_token(app_);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "access-2");
  EXPECT_EQ(stored()->refresh_token, "refresh-2");
  EXPECT_EQ(stored()->user.id, "u-9");

  auto refreshes = service_.requests(kRefreshPath);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"refresh-1"})");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(refreshes[0].header("User-Agent"), "Tavo-Rizo/0.6.3");
  EXPECT_EQ(refreshes[0].header("Authorization"), "");

  ASSERT_TRUE(service_.wait_for_requests(kDevicePath, 1));
  auto device = service_.requests(kDevicePath)[0];
  EXPECT_EQ(device.header("Authorization"), "Bearer access-2");
  auto body = Json::parse(device.body);
  // Collects the member names in order, so the JSON writer must keep insertion order for this to
  // pass.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installationId", "deviceName", "platform", "appVersion", "harnessVersion",
                                            "recordLaunch"}));
  auto install_id = account_testing::read_text(dir_.path() / "data" / "telemetry-install-id");
  // The install-id file carries a trailing newline that the value in the request does not.
  EXPECT_EQ(body["installationId"].get<std::string>() + "\n", install_id);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["appVersion"], "0.6.3");
  EXPECT_EQ(body["harnessVersion"], "0.1.2-rc.1");
  EXPECT_EQ(body["recordLaunch"], false);
  EXPECT_FALSE(body["deviceName"].get<std::string>().empty());

  // Cached now: the next caller makes no request.
  EXPECT_EQ(account_access_token(app_), "access-2");
  EXPECT_EQ(service_.requests(kRefreshPath).size(), 1u);
}

// Every reply makes the refresh fail with an error matched by prefix. Only a 401 signs out: it
// deletes the stored session, raises the generation by one and resets the gateway once. Other
// statuses and bad bodies leave the refresh-1 session as it was. No case reaches device
// registration.
TEST_F(TokenRefreshTest, AnswersOfTheAccountServiceAndWhatTheyLeaveBehind) {
  struct Case {
    const char* name;
    FakeAccountService::Answer answer;
    std::string error;  // prefix
    bool signed_out;
  };
  const std::vector<Case> cases = {
      {"refused token", {401, "{}"}, "登录状态已失效，请重新登录", true},
      {"server error", {500, "{}"}, "刷新登录状态失败: HTTP 500", false},
      {"forbidden", {403, ""}, "刷新登录状态失败: HTTP 403", false},
      {"no user", {200, R"({"accessToken":"a","refreshToken":"b"})"}, "解析登录状态失败: missing field `user`", false},
      {"repeated member", {200, R"({"accessToken":"a","accessToken":"b"})"}, "解析登录状态失败: duplicate field", false},
      {"not JSON", {200, "<html>"}, "解析登录状态失败: ", false},
      {"100,000 nested arrays", {200, std::string(100'000, '[') + std::string(100'000, ']')},
       "解析登录状态失败: nesting deeper than 512 levels", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(session_of("refresh-1"));
    // Each case starts from the same stored session with an empty token slot. The generation and
    // reset count are recorded first, so the checks below compare changes.
    clear_access_token(app_);
    uint64_t generation = state().generation;
    int resets = gateway_resets_;
    service_.answer_refresh(c.answer);
    auto token = refresh_account_session(app_, false);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().starts_with(c.error)) << token.error();
    EXPECT_EQ(!stored().has_value(), c.signed_out);
    EXPECT_EQ(state().generation, generation + (c.signed_out ? 1 : 0));
    EXPECT_EQ(gateway_resets_, resets + (c.signed_out ? 1 : 0));
    if (!c.signed_out) {
      EXPECT_EQ(stored()->refresh_token, "refresh-1");
    }
  }
  EXPECT_TRUE(service_.requests(kDevicePath).empty());
}

// Without a stored session the call fails with the signed-out text and sends nothing. With a
// session but the account origin pointed at a closed local port, the transport error keeps the
// stored refresh token.
TEST_F(TokenRefreshTest, SignedOutOrUnreachableNoRequestOrATransportError) {
  auto token = account_access_token(app_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "尚未登录");
  EXPECT_TRUE(service_.requests(kRefreshPath).empty());

  store(session_of("refresh-1"));
  testing_support::EnvVarGuard nowhere("TAVO_ACCOUNT_ORIGIN", "http://127.0.0.1:9");
  token = account_access_token(app_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("刷新登录状态失败: ")) << token.error();
  EXPECT_EQ(stored()->refresh_token, "refresh-1");
}

// The refresh request is held at the fake service until a different session has been stored. The
// late 401 still returns the sign-in-again error. The stored token no longer matches the one that
// was sent, so nothing is removed, the generation stays 0 and no gateway reset runs.
TEST_F(TokenRefreshTest, A401ForATokenAlreadyRotatedSignsNobodyOut) {
  store(session_of("refresh-1"));
  service_.answer_refresh({401, "{}"});
  service_.hold_refresh();
  auto pending = std::async(std::launch::async, [&] { return refresh_account_session(app_, false); });
  ASSERT_TRUE(service_.wait_for_requests(kRefreshPath, 1));
  // Meanwhile a sign-in stored another session.
  store(session_of("refresh-other"));
  service_.release();
  auto token = pending.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "登录状态已失效，请重新登录");
  EXPECT_EQ(stored()->refresh_token, "refresh-other");
  EXPECT_EQ(state().generation, 0u);
  EXPECT_EQ(gateway_resets_, 0);
}

// A sign-out lands while the refresh request is held. The successful reply that follows is thrown
// away: the call fails with the retry text, nothing is written back, no token is cached and no
// device is registered.
TEST_F(TokenRefreshTest, ASignOutDuringTheRefreshIsNeverUndone) {
  store(session_of("refresh-1"));
  service_.answer_refresh({200, refresh_answer("access-2", "refresh-2")});
  service_.hold_refresh();
  auto pending = std::async(std::launch::async, [&] { return refresh_account_session(app_, false); });
  ASSERT_TRUE(service_.wait_for_requests(kRefreshPath, 1));
  ASSERT_TRUE(account_logout(app_));
  service_.release();
  auto token = pending.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "登录状态已更新，请重试");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(state().valid_token(std::chrono::steady_clock::now()));
  EXPECT_TRUE(service_.requests(kDevicePath).empty());
}

// A 500 from the device endpoint still lets the refresh return its access token. Calling
// register_device directly shows that failure as its own error.
TEST_F(TokenRefreshTest, ADeviceRegistrationFailureDoesNotFailTheRefresh) {
  store(session_of("refresh-1"));
  service_.answer_refresh({200, refresh_answer("access-2", "refresh-2")});
  service_.answer_device(500);
  EXPECT_EQ(refresh_account_session(app_, false), "access-2");
  EXPECT_EQ(service_.requests(kDevicePath).size(), 1u);
  EXPECT_EQ(register_device(app_, "access-2", false).error(), "同步设备信息失败: HTTP 500 X");
}

// The startup refresh registers the device with recordLaunch true, triggers one gateway sync and
// notifies both windows. A failed startup refresh still notifies both windows but leaves the sync
// count at 1.
TEST_F(TokenRefreshTest, TheStartUpRefreshRecordsTheLaunchStartsTheGatewayAndNotifies) {
  store(session_of("refresh-1"));
  service_.answer_refresh({200, refresh_answer("access-2", "refresh-2")});
  refresh_session_at_startup(app_);
  ASSERT_EQ(service_.requests(kDevicePath).size(), 1u);
  EXPECT_EQ(Json::parse(service_.requests(kDevicePath)[0].body)["recordLaunch"], true);
  EXPECT_EQ(gateway_syncs_, 1);
  EXPECT_EQ(app_.calls_of("eval").size(), 2u);

  // A failed refresh notifies too, but starts no gateway synchronisation.
  app_.clear_calls();
  service_.answer_refresh({500, "{}"});
  clear_access_token(app_);
  refresh_session_at_startup(app_);
  EXPECT_EQ(gateway_syncs_, 1);
  EXPECT_EQ(app_.calls_of("eval").size(), 2u);
}

// The computer name comes first and is trimmed. If it is absent or blank after trimming, HOSTNAME
// is used untrimmed, unless it is blank or not UTF-8; otherwise a fixed fallback is used. Either
// source is cut to 120 characters, so 121 three-byte characters become 360 bytes.
TEST(DeviceName, ComputerNameThenHostnameThenTheFallback) {
  const std::string long_name(130, 'n');
  const std::string wide(130, 'x');
  std::string chinese;
  for (int i = 0; i < 121; ++i) chinese += "机";
  struct Case {
    const char* name;
    std::optional<std::string> computer;
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"computer name trimmed", "  studio \n", "ignored", "studio"},
      {"cut to 120 characters", long_name, std::nullopt, long_name.substr(0, 120)},
      {"cut on characters, not bytes", chinese, std::nullopt, chinese.substr(0, 120 * 3)},
      {"only a line feed, no HOSTNAME", "\n", std::nullopt, "这台 Mac"},
      {"no name, HOSTNAME untrimmed", std::nullopt, " box ", " box "},
      {"blank HOSTNAME", "", "  ", "这台 Mac"},
      {"HOSTNAME not UTF-8", "", "\xFF", "这台 Mac"},
      {"long HOSTNAME", std::nullopt, wide, wide.substr(0, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the owned optional string into the optional view the function takes, keeping nullopt
    // as nullopt.
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(device_name_from(view(c.computer), view(c.env)), c.expected);
  }
}

// With writes capped at 16 bytes the rotated session cannot be saved. The refresh still succeeds,
// the file keeps refresh-1 and no .tmp remains. The rotated token is kept in memory, so the second
// refresh sends refresh-2 and never reuses refresh-1. Once the cap lifts, a call served from the
// cache saves the newest session without another request.
TEST_F(TokenRefreshTest, AFullDiskKeepsTheRotatedSessionForTheRunAndSavesItOnceThereIsRoom) {
  store(session_of("refresh-1"));
  auto tmp = session_file();
  tmp += ".tmp";
  // Lists the refreshToken of each refresh request in order, which shows the tokens the service
  // received.
  auto sent_tokens = [&] {
    std::vector<std::string> out;
    for (const auto& r : service_.requests(kRefreshPath)) out.push_back(Json::parse(r.body)["refreshToken"]);
    return out;
  };
  {
    FileSizeLimit full(16);
    service_.answer_refresh({200, refresh_answer("access-2", "refresh-2")});
    auto token = refresh_account_session(app_, true);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "access-2");
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
    EXPECT_FALSE(std::filesystem::exists(tmp));
    // The cached token serves the next caller without a second refresh.
    EXPECT_EQ(account_access_token(app_), "access-2");
    EXPECT_EQ(sent_tokens().size(), 1u);

    // Once the token is old, the refresh sends the rotated token, never the used one.
    state().clear_token();
    service_.answer_refresh({200, refresh_answer("access-3", "refresh-3")});
    EXPECT_EQ(account_access_token(app_), "access-3");
    EXPECT_EQ(sent_tokens(), (std::vector<std::string>{"refresh-1", "refresh-2"}));
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  // With room again the next call saves the newest session.
  EXPECT_EQ(account_access_token(app_), "access-3");
  EXPECT_EQ(stored()->refresh_token, "refresh-3");
  EXPECT_EQ(mode_of(session_file()), 0600u);
  EXPECT_EQ(sent_tokens().size(), 2u);
}

// In both cases the rotated session exists only in memory after a refresh made under the write
// cap. Signing out drops it, and a 401 for the rotated token also signs out. Afterwards nothing is
// stored and the next call gives the signed-out text.
TEST_F(TokenRefreshTest, ASessionKeptInMemoryIsDroppedBySignOutAndRefusedTokensSignOut) {
  struct Case {
    const char* name;
    int second_status;  // 0: sign out instead of refreshing again
    std::string error;
  };
  const Case cases[] = {
      {"sign-out", 0, std::string(kSignedOutText)},
      {"the rotated token refused", 401, std::string(kSignInAgainText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(session_of("refresh-1"));
    {
      FileSizeLimit full(16);
      service_.answer_refresh({200, refresh_answer("access-2", "refresh-2")});
      ASSERT_TRUE(refresh_account_session(app_, false));
    }
    state().clear_token();
    if (c.second_status == 0) ASSERT_TRUE(account_logout(app_));
    else service_.answer_refresh({c.second_status, "{}"});
    auto refused = account_access_token(app_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // Nothing of the dropped session comes back.
    EXPECT_FALSE(stored());
    EXPECT_EQ(account_access_token(app_).error(), kSignedOutText);
  }
}

// account_post refuses bearer tokens containing CR, LF, NUL or DEL and sends nothing. A tab passes
// through unchanged.
TEST(AccountBearer, ATokenThatCouldEndItsHeaderLineIsNeverSent) {
  FakeAccountService service;
  testing_support::EnvVarGuard origin("TAVO_ACCOUNT_ORIGIN", service.origin());
  // The length argument keeps the embedded NUL, which constructing from the bare literal would cut
  // off.
  const std::vector<std::string> tokens = {"tok\r\nX-Injected: 1", "tok\nX", std::string("tok\0x", 5), "tok\x7f"};
  for (const auto& token : tokens) {
    auto sent = account_post(kDevicePath, "{}", token);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "invalid value for header `Authorization`");
  }
  EXPECT_TRUE(service.requests(kDevicePath).empty());
  ASSERT_TRUE(account_post(kDevicePath, "{}", std::string("tok\tok")));
  EXPECT_EQ(service.requests(kDevicePath).at(0).header("Authorization"), "Bearer tok\tok");
}

}  // namespace
}  // namespace account
