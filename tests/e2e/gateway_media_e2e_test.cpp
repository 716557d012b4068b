// The media page in the real binary: opened from the harness page with a
// signed-in account, a generation submitted once through the page's own
// confirmation, its task paused, resumed and polled to success by the host,
// the image saved through a stub chooser, and a sign-out that empties the list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_media_gateway.h"
#include "support/fake_account_service.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;
namespace fs = std::filesystem;

// The media page's URL, used to find its window after opening it and again after sign-out.
const std::string kMediaPage = "tavo://localhost/gateway-media/";

class GatewayMediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when a tool or the app binary is missing.
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  }

  // Records a non-fatal failure on error and returns null JSON, so the caller's comparison fails
  // as well.
  Json js(const std::string& script, Json args = Json::array()) {
    auto r = session_->execute(script, std::move(args));
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  // Waits until the script returns something truthy.
  Json until(const std::string& script, std::chrono::milliseconds limit = 10s) {
    auto r = session_->wait_for(script, limit);
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  // A pointer click through the driver on the visible button with this text.
  void click_button(const std::string& text) {
    // find_element takes a CSS selector, so the matching button first gets a data-test-target
    // attribute. Marks left by earlier calls are cleared so exactly one element matches.
    // getClientRects skips hidden buttons that share the text.
    auto marked = js("document.querySelectorAll('[data-test-target]').forEach(e => e.removeAttribute('data-test-target'));"
                     "const b = Array.from(document.querySelectorAll('button'))"
                     ".find(b => b.textContent === arguments[0] && b.getClientRects().length > 0);"
                     "if (!b) return false; b.dataset.testTarget = '1'; return true;",
                     Json{text});
    ASSERT_EQ(marked, true) << text;
    auto element = session_->find_element("[data-test-target]");
    ASSERT_TRUE(element) << text << ": " << element.error();
    // A driver click rather than element.click() in a script, so it goes through the pointer as a
    // user's would.
    auto clicked = session_->command("POST", "element/" + *element + "/click");
    ASSERT_TRUE(clicked) << text << ": " << clicked.error();
  }

  void type_into(const std::string& css, const std::string& text) {
    auto element = session_->find_element(css);
    ASSERT_TRUE(element) << css;
    auto typed = session_->command("POST", "element/" + *element + "/value", {{"text", text}});
    ASSERT_TRUE(typed) << typed.error();
  }

  std::string text_of(const std::string& id) {
    // A missing or hidden element reads as the empty string.
    auto v = js("const e = document.getElementById(arguments[0]); return e && !e.hidden ? e.textContent : '';",
                Json{id});
    return v.is_string() ? v.get<std::string>() : "";
  }

  // The texts of the task cards, one string per card.
  std::string tasks_text() {
    auto v = js("return Array.from(document.querySelectorAll('#taskList .task')).map(t => t.innerText).join('\\n---\\n');");
    return v.is_string() ? v.get<std::string>() : "";
  }

  void save_screenshot(const std::string& file) {
    auto png = session_->screenshot_png();
    ASSERT_TRUE(png) << png.error();
    // Written to the system temp directory for inspection; the test never reads the files back.
    std::ofstream(fs::temp_directory_path() / file, std::ios::binary) << *png;
  }

  // Declared before session_, so session_ is destroyed first and the app has stopped before home_
  // goes.
  e2e::TavoHome home_;
  std::unique_ptr<e2e::Session> session_;
};

TEST_F(GatewayMediaE2E, GenerateFollowPauseSaveAndSignOut) {
  testing_support::FakeAccountService account;
  // The account service's reply to a token refresh: a new token pair and the same user id as the
  // stored session below.
  account.answer_refresh({200, Json{{"accessToken", "access-1"},
                                    {"refreshToken", "refresh-2"},
                                    {"user", {{"id", "u-7"}, {"email", "ada@example.com"}, {"name", "Ada"},
                                              {"avatarUrl", nullptr}}},
                                    {"expiresIn", 900}}
                                   .dump()});
  e2e::FakeMediaGateway gateway;
  // The account signed in on an earlier run.
  e2e::write_text(home_.data() / "com.tavowork.mac" / "account-session.json",
                  R"({"refreshToken":"refresh-1","user":{"id":"u-7","email":"ada@example.com","name":"Ada",)"
                  R"("avatarUrl":null}})");
  auto saves = home_.root() / "Pictures";
  fs::create_directories(saves);
  // A zenity script that prints the Pictures directory as the chosen folder, so saving needs no
  // dialog.
  home_.put_tool("zenity", "#!/bin/sh\nprintf '%s\\n' '" + saves.string() + "'\n");

  auto options = home_.options();
  // Both fakes are reached through environment variables that the app inherits from the driver.
  options.env.emplace_back("TAVO_ACCOUNT_ORIGIN", account.origin());
  options.env.emplace_back("TAVO_GATEWAY_ORIGIN", gateway.origin());
  auto started = e2e::Session::start(options);
  ASSERT_TRUE(started) << started.error();
  session_ = std::move(*started);
  ASSERT_TRUE(e2e::wait_for_harness_page(*session_));
  // Kept so the test can switch back to the main window for sign-out.
  auto main_handle = session_->window_handle();
  ASSERT_TRUE(main_handle);

  auto opened = e2e::invoke_from_page(*session_, "open_gateway_media", Json::object());
  ASSERT_TRUE(opened) << opened.error();
  // The open call must answer with a null value, not an error object.
  ASSERT_EQ(opened->dump(), R"({"value":null})");
  ASSERT_TRUE(e2e::switch_to_page(*session_, kMediaPage));

  // The catalog with its prices; the unsupported model is listed but disabled.
  until("return document.visibilityState === 'visible' && "
        "document.getElementById('modelSelect').options.length === 3;");
  EXPECT_EQ(text_of("contextLine"), "扣費項目：Personal · proj-1 · $12.000000");
  auto options_text = js("return Array.from(document.getElementById('modelSelect').options)"
                         ".map(o => o.textContent + (o.disabled ? ' [off]' : '')).join('|');");
  EXPECT_EQ(options_text, "請選擇渠道 / 模型|Lumen / Lumen Image|Lumen / Lumen Old · 暫不支援 [off]");
  EXPECT_EQ(text_of("taskList"), "暫無此類型任務。選擇模型並輸入提示詞後開始。");
  EXPECT_EQ(js("return document.getElementById('generateButton').disabled;"), true);

  ASSERT_TRUE(js("const s = document.getElementById('modelSelect'); s.value = 'lumen-image';"
                 "s.dispatchEvent(new Event('change')); return true;") == true);
  // The fake catalog's 40000 micros per image, shown as dollars to six places.
  EXPECT_EQ(text_of("priceNote"), "$0.040000 / 張 · 每次 1 張（以服務端提交價格為準）");
  type_into("#prompt", "A harbour at dawn");
  click_button("生成");
  EXPECT_EQ(text_of("confirmText"),
            "確認產生真實模型用量？\nPersonal · proj-1\nLumen / Lumen Image\n"
            "$0.040000 / 張 · 每次 1 張（以服務端提交價格為準）");
  save_screenshot("tavo-media-confirm.png");
  // This confirmation is the single submission that the count at the end expects.
  click_button("確認");

  until("return document.getElementById('message').textContent === '請核對生成與結算狀態；未知狀態不代表免費或失敗。';");
  until("return document.querySelectorAll('#taskList .task').length === 1;");
  EXPECT_NE(tasks_text().find("Lumen / Lumen Image"), std::string::npos) << tasks_text();
  EXPECT_EQ(js("return document.getElementById('confirmModal').hidden;"), true);

  // Pause asks first; the poller then leaves the task alone until it resumes.
  click_button("停止等待");
  EXPECT_EQ(text_of("confirmText"), "停止等待不會取消上游任務，仍可能產生費用。確認停止本機查詢？");
  click_button("確認");
  until("return document.getElementById('taskList').textContent.includes('已停止本機等待；上游仍可能生成並扣費。');");
  // finish() is called only while the task is paused, so a settled result seen later must come
  // from the resumed polling.
  gateway.finish();
  click_button("恢復等待");
  until("return !document.getElementById('taskList').textContent.includes('已停止本機等待');");

  // The host's poller brings the result; the page's periodic read shows it.
  until("return document.getElementById('taskList').textContent.includes('生成：生成成功');", 40s);
  auto card = tasks_text();
  // The cost and units are the settled values the fake returns once finish() has been called.
  EXPECT_NE(card.find("結算：已結算 · 用量：1 張 · 費用：$0.040000"), std::string::npos) << card;
  EXPECT_NE(card.find("上游連結可能過期，請及時保存。保存失敗不會重新生成。"), std::string::npos) << card;
  save_screenshot("tavo-media-result.png");

  click_button("保存圖片…");
  auto saved = until("const t = document.getElementById('message').textContent;"
                     "return t.startsWith('已保存：') ? t : null;");
  ASSERT_TRUE(saved.is_string());
  // The saved path follows the prefix; its parent must be the directory the zenity script printed.
  fs::path file = saved.get<std::string>().substr(std::string("已保存：").size());
  EXPECT_EQ(file.parent_path(), saves);
  EXPECT_TRUE(fs::exists(file)) << file;

  // Exactly one submission reached the gateway.
  int submissions = 0;
  // Each matching request adds the bool's value of 1.
  for (const auto& r : gateway.requests()) submissions += r == "POST /gateway/v1/model-tests";
  EXPECT_EQ(submissions, 1);

  // Sign-out from the main window empties the list, and later reads keep it empty.
  ASSERT_TRUE(session_->switch_to_window(*main_handle));
  auto out = e2e::invoke_from_page(*session_, "account_logout", Json::object());
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(e2e::switch_to_page(*session_, kMediaPage));
  until("return document.getElementById('message').textContent === "
        "'已登出；此帳號任務不再顯示。上游任務可能仍在執行或結算。';");
  EXPECT_EQ(text_of("taskList"), "暫無此類型任務。選擇模型並輸入提示詞後開始。");
  // Fires a focus event, then waits 1.5 s so any read it triggers has run before the tasks are
  // counted.
  ASSERT_TRUE(js("window.dispatchEvent(new Event('focus')); return true;") == true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(js("return document.querySelectorAll('#taskList .task').length;"), 0);
}

}  // namespace
