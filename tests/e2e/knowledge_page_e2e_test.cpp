// The knowledge center page in the real binary, framed by the harness page in
// "main" (the fake harness's /knowledge page answers the frame's messages
// through the page bridge), driven with clicks as the user would.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fake_ollama.h"
#include "knowledge_parsing/render_fixture.h"
#include "app_run.h"
#include "support/http_client.h"
#include "support/env_var_guard.h"
#include "support/fake_account_service.h"
#include "support/loopback_client.h"
#include "support/process.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;
namespace fs = std::filesystem;

// The files imported, and what the model server quotes and answers.
constexpr const char* kNotesText =
    "# 读书笔记\n\n知识库从这里开始。每一份资料都保留原始来源，方便以后回到原文。\n\n"
    "## 第二节\n\n本地结构化整理会把要点和引用写进卡片。\n";
constexpr const char* kQuote = "每一份资料都保留原始来源";
constexpr const char* kModelAnswer = "答案：阅读器显示原文。[1]";
const std::vector<std::string> kPdfPages = {"Page one: the reader shows this PDF.\n第一页：阅读器显示原文。",
                                            "Page two: still here.\n第二页：仍然在这里。"};

class KnowledgePageE2E : public e2e::HarnessPageTest {
 protected:
  // The search index's files in the user's cache folder whose names end so.
  std::set<std::string> index_files_ending(const std::string& ending) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.root() / ".cache" / "com.tavowork.mac" / "knowledge-search", ec))
      if (e.path().filename().string().ends_with(ending)) out.insert(e.path().string());
    return out;
  }

  // Starts the app, opens the harness's knowledge page in "main" and enters
  // its frame, which shows `libraries` local libraries.
  void start(const std::string& libraries = "0 个") {
    start_on_harness_page();
    if (HasFatalFailure()) return;
    auto url = session_->current_url();
    ASSERT_TRUE(url) << url.error();
    std::smatch origin;
    ASSERT_TRUE(std::regex_search(*url, origin, std::regex(R"(^http://127\.0\.0\.1:[0-9]+)"))) << *url;
    harness_origin_ = origin[0];
    auto opened = session_->navigate(harness_origin_ + "/knowledge");
    ASSERT_TRUE(opened) << opened.error();
    enter_knowledge_frame();
    wait_text("#localCount", libraries);
  }

  void enter_knowledge_frame() {
    auto top = session_->switch_to_frame("");
    ASSERT_TRUE(top) << top.error();
    auto frame = session_->find_element("#knowledge-frame");
    ASSERT_TRUE(frame) << frame.error();
    auto entered = session_->switch_to_frame(*frame);
    ASSERT_TRUE(entered) << entered.error();
  }

  // Runs a script in the current document; null (and a failure) when it throws.
  Json js(const std::string& script, Json args = Json::array()) {
    auto r = session_->execute(script, std::move(args));
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  std::string text(const std::string& css) {
    Json t = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", Json{css});
    return t.is_string() ? t.get<std::string>() : "<none: " + css + ">";
  }

  // Waits until the element's text is `expected`.
  void wait_text(const std::string& css, const std::string& expected, std::chrono::milliseconds timeout = 20s) {
    auto ok = session_->wait_for("const e = document.querySelector(" + support::dump_json(Json(css)) +
                                     "); return !!e && e.textContent === " + support::dump_json(Json(expected)) + ";",
                                 timeout);
    EXPECT_TRUE(ok) << css << " never showed \"" << expected << "\"; it shows \"" << text(css) << "\"";
  }

  // A pointer click through the driver: the element must be shown and on top.
  void click(const std::string& css) {
    auto element = session_->find_element(css);
    ASSERT_TRUE(element) << css << ": " << element.error();
    auto clicked = session_->command("POST", "element/" + *element + "/click");
    EXPECT_TRUE(clicked) << css << ": " << clicked.error();
  }

  // Types into an empty text field through the driver.
  void type(const std::string& css, const std::string& value) {
    auto element = session_->find_element(css);
    ASSERT_TRUE(element) << css << ": " << element.error();
    auto typed = session_->command("POST", "element/" + *element + "/value", Json{{"text", value}});
    EXPECT_TRUE(typed) << css << ": " << typed.error();
  }

  // Sets a field's value the way typing (event "input") or picking a choice
  // (event "change") would end up.
  void fill(const std::string& id, const std::string& value, const std::string& event = "input") {
    EXPECT_EQ(js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                 "e.dispatchEvent(new Event(arguments[2], {bubbles: true})); return e.value;",
                 Json{id, value, event}),
              value)
        << id;
  }

  // Clicks the source or card row whose text contains `name`.
  void click_row(const std::string& row_css, const std::string& name) {
    auto marked = js("document.querySelectorAll('[data-test-target]').forEach(e => e.removeAttribute('data-test-target'));"
                     "const r = Array.from(document.querySelectorAll(arguments[0]))"
                     ".find(r => r.textContent.includes(arguments[1]));"
                     "if (!r) return false; r.dataset.testTarget = '1'; return true;",
                     Json{row_css, name});
    ASSERT_EQ(marked, true) << row_css << " " << name;
    click("[data-test-target]");
  }

  // Opens the engine dialog and waits until this opening's status answer
  // filled the form (a choice made earlier would be overwritten).
  void open_engine_dialog() {
    js("window.__engineFilled = false; let checking = false;"
       "const line = document.getElementById('engineLine');"
       "new MutationObserver(() => {"
       "  if (line.textContent === '正在检查可用引擎…') checking = true;"
       "  else if (checking && line.textContent.startsWith('Quorvane Harness ')) window.__engineFilled = true;"
       "}).observe(line, {childList: true, characterData: true, subtree: true}); return true;");
    click("#engineButton");
    auto filled = session_->wait_for("return window.__engineFilled;", 20s);
    EXPECT_TRUE(filled) << filled.error() << " engine line: " << text("#engineLine");
  }

  void wait_toast(const std::string& message, std::chrono::milliseconds timeout = 30s) {
    wait_text("#toast", message, timeout);
  }

  // With TAVO_E2E_SCREENSHOTS naming a folder, the window's picture goes there
  // for a look by eye.
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("TAVO_E2E_SCREENSHOTS");
    if (!dir || !*dir) return;
    auto png = session_->screenshot_png();
    ASSERT_TRUE(png) << png.error();
    e2e::write_text(fs::path(dir) / (name + ".png"), *png);
  }

  // A command as the harness page itself calls it, from the top document.
  Json call_from_harness(const std::string& command, const Json& args) {
    auto top = session_->switch_to_frame("");
    EXPECT_TRUE(top) << top.error();
    auto reply = e2e::invoke_from_page(*session_, command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : Json();
  }

  e2e::FakeOllama model_{kQuote, kModelAnswer};
  std::string harness_origin_;
};

using e2e::search_through_mcp;

TEST_F(KnowledgePageE2E, EmbeddedLibraryFromCreationToDeletion) {
  auto notes = home_.root() / "user" / "notes.md";
  e2e::write_text(notes, kNotesText);
  auto pdf = home_.root() / "user" / "reader.pdf";
  testing_support::write_pdf(pdf, kPdfPages, /*scanned=*/false);
  home_.put_chooser({notes, pdf});
  const std::string name = "<b>读书</b> & \"笔记\" <img src=x onerror=alert(1)>";
  start();
  if (HasFatalFailure()) return;

  // The framed page runs embedded: it holds no page bridge of its own.
  EXPECT_EQ(js("return [document.title, typeof window.__TAVO__, location.search];"),
            (Json{"知识库 · Tavo Rizo", "undefined", "?embedded=1"}));
  screenshot("knowledge-home");

  // Create: the new library opens; its name with markup stays text.
  click("#createLibraryCard");
  type("#libraryName", name);
  click("#createSubmit");
  wait_toast("知识库已创建");
  wait_text("#pageTitle", name);
  EXPECT_EQ(text("#libraryBadge"), "仅本机");
  wait_text("#sourceList li.empty", "点击“添加来源”导入第一份资料");

  // Back home: the shelf card shows the name as text too.
  click("#backButton");
  wait_text("#localCount", "1 个");
  EXPECT_EQ(js("return [document.querySelector('#localGrid .library-card').textContent.includes(arguments[0]),"
               "document.querySelectorAll('#localGrid b, #localGrid img, #pageTitle b').length];",
               Json{name}),
            (Json{true, 0}));
  click("#localGrid .library-card");
  wait_text("#pageTitle", name);

  // Cards are made by the page's local rules first: the engine dialog saves that.
  open_engine_dialog();
  fill("engineProvider", "local", "change");
  click("#engineSave");
  wait_toast("知识处理引擎已保存");

  // Import through the chooser: both files become ready sources.
  click("#addSourcesButton");
  wait_toast("来源处理已完成", 120s);
  auto rows = session_->wait_for("return document.querySelectorAll('#sourceList .source-row').length === 2;");
  ASSERT_TRUE(rows) << rows.error() << " rows: " << text("#sourceList");
  EXPECT_EQ(text("#banner"), "");

  // The text source reads back as written.
  click_row("#sourceList .source-row", "notes.md");
  wait_text("#readerTitle", "notes.md");
  wait_text("pre#sourceText", kNotesText);

  // The PDF opens in the reader frame from the PDF scheme, and the engine's
  // viewer draws its first page.
  click_row("#sourceList .source-row", "reader.pdf");
  wait_text("#readerTitle", "reader.pdf");
  auto frame = session_->wait_for("const f = document.getElementById('pdfFrame'); return f && f.src;");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(frame->get<std::string>().starts_with("tavo-asset://localhost/")) << *frame;
  EXPECT_EQ(text("#pdfToggleButton"), "提取文本");
  {
    auto pdf_frame = session_->find_element("#pdfFrame");
    ASSERT_TRUE(pdf_frame) << pdf_frame.error();
    ASSERT_TRUE(session_->switch_to_frame(*pdf_frame));
    EXPECT_EQ(js("return document.contentType;"), "application/pdf");
    auto viewer = session_->find_element("iframe");
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(session_->switch_to_frame(*viewer));
    auto drawn = session_->wait_for(
        "const t = document.querySelector('.page[data-page-number=\"1\"] .textLayer');"
        "return !!t && t.textContent.includes('the reader shows this PDF') && "
        "document.querySelectorAll('.page[data-page-number=\"1\"] canvas').length > 0;",
        30s);
    EXPECT_TRUE(drawn) << drawn.error();
    screenshot("knowledge-workbench-pdf");
    enter_knowledge_frame();
  }
  // The toggle shows the extracted text instead.
  click("#pdfToggleButton");
  auto extracted = session_->wait_for(
      "const p = document.querySelector('pre#sourceText'); return !!p && p.textContent.includes('第一页：阅读器显示原文。');");
  EXPECT_TRUE(extracted) << extracted.error() << " reader: " << text("#readerBody");
  EXPECT_EQ(text("#pdfToggleButton"), "PDF 原文");

  // A local card from the text source: the page's own rules, no model and so no citation.
  click_row("#sourceList .source-row", "notes.md");
  wait_text("pre#sourceText", kNotesText);
  click("#generateCardButton");
  wait_toast("已用本地结构化生成卡片", 120s);
  // The toast comes first; the page then refreshes the libraries and turns to the new card.
  auto cards_tab = session_->wait_for(
      "return document.getElementById('tabCards').getAttribute('aria-selected') === 'true';");
  EXPECT_TRUE(cards_tab) << cards_tab.error();
  auto local_card = session_->wait_for(
      "const v = document.getElementById('cardView');"
      "return !!v && v.textContent.includes('草稿 · local-structure') && v.textContent.includes('来源：保留原始来源');");
  EXPECT_TRUE(local_card) << local_card.error() << " card: " << text("#readerBody");
  EXPECT_EQ(js("return document.getElementById('citations');"), Json());

  // A model card: the engine dialog points at a model server, whose draft
  // quotes the notes; the page lists that citation under its source.
  open_engine_dialog();
  fill("engineProvider", "ollama", "change");
  fill("ollamaOrigin", model_.origin());
  fill("ollamaModel", e2e::FakeOllama::kModel);
  click("#engineSave");
  wait_toast("知识处理引擎已保存");
  click("#tabFiles");
  click_row("#sourceList .source-row", "notes.md");
  wait_text("pre#sourceText", kNotesText);
  click("#generateCardButton");
  wait_toast("已用 ollama · tiny-model 生成卡片", 120s);
  auto cited = session_->wait_for(
      "const c = document.getElementById('citations');"
      "return !!c && c.textContent.includes('原文引用') && c.textContent.includes('notes.md') && "
      "c.textContent.includes(" + support::dump_json(Json(kQuote)) + ");");
  EXPECT_TRUE(cited) << cited.error() << " card: " << text("#readerBody");
  screenshot("knowledge-workbench-card");
  EXPECT_EQ(js("return document.querySelectorAll('#sourceList .card-row').length;"), 2);

  // Search and ask, as the harness does: the agent's search tool and the
  // query command, answered by the chosen model.
  auto library = call_from_harness("knowledge_library_list", Json::object());
  ASSERT_TRUE(library.contains("value") && library["value"].size() == 1) << library.dump();
  EXPECT_EQ(library["value"][0]["name"], name);
  EXPECT_EQ(library["value"][0]["sourceCount"], 2);
  EXPECT_EQ(library["value"][0]["cardCount"], 2);
  std::string library_id = library["value"][0]["id"];
  auto found = search_through_mcp(home_.patch_file(), "本地结构化整理");
  EXPECT_NE(found.dump().find("notes.md"), std::string::npos) << found.dump();
  auto asked = call_from_harness("knowledge_query", {{"libraryId", library_id}, {"query", "阅读器显示原文"}});
  ASSERT_TRUE(asked.contains("value")) << asked.dump();
  EXPECT_EQ(asked["value"]["answer"], kModelAnswer) << asked.dump();
  ASSERT_FALSE(asked["value"]["matches"].empty()) << asked.dump();
  EXPECT_EQ(asked["value"]["matches"][0]["sourceName"], "reader.pdf") << asked.dump();
  enter_knowledge_frame();

  // Delete the card, then a source, each after its confirmation.
  click_row("#sourceList .card-row", "local-structure");
  wait_text("#readerTitle", "notes");
  click("#deleteItemButton");
  wait_text("#confirmText", "删除这张知识卡片？");
  click("#confirmButton");
  wait_toast("卡片已删除");
  auto one_card = session_->wait_for("return document.querySelectorAll('#sourceList .card-row').length === 1;");
  EXPECT_TRUE(one_card) << one_card.error();
  click("#tabFiles");
  click_row("#sourceList .source-row", "reader.pdf");
  auto pdf_again = session_->wait_for("return !!document.getElementById('pdfFrame') && !!document.getElementById('pdfToggleButton');");
  EXPECT_TRUE(pdf_again) << pdf_again.error();
  click("#deleteItemButton");
  auto asks = session_->wait_for("return document.getElementById('confirmText').textContent.includes('从知识库删除“reader.pdf”？');");
  EXPECT_TRUE(asks) << asks.error();
  click("#confirmButton");
  wait_toast("来源已删除");
  auto left = session_->wait_for("return document.querySelectorAll('#sourceList .source-row').length === 1;");
  EXPECT_TRUE(left) << left.error();
  EXPECT_TRUE(fs::exists(pdf)) << "the user's own file stays";

  // Delete the library: home again, nothing left on the shelf or on disk.
  click("#deleteLibraryButton");
  auto confirm = session_->wait_for("return document.getElementById('confirmText').textContent.includes(" +
                                    support::dump_json(Json("删除“" + name + "”")) + ");");
  EXPECT_TRUE(confirm) << confirm.error() << " asks: " << text("#confirmText");
  click("#confirmButton");
  wait_toast("知识库已删除");
  wait_text("#localCount", "0 个");
  EXPECT_FALSE(fs::exists(home_.data() / "com.tavowork.mac" / "knowledge" / "libraries" / library_id));

  // The close button asks the harness to close the page.
  click("#closeButton");
  ASSERT_TRUE(session_->switch_to_frame(""));
  wait_text("#knowledge-state", "closed");
  EXPECT_EQ(js("return document.getElementById('knowledge-frame');"), Json());
}

TEST_F(KnowledgePageE2E, HostErrorsShowInTheBanner) {
  home_.put_tool("zenity", "#!/bin/sh\necho 'zenity: the chooser broke' >&2\nexit 2\n");
  start();
  if (HasFatalFailure()) return;

  click("#createLibraryCard");
  type("#libraryName", "资料");
  click("#createSubmit");
  wait_text("#pageTitle", "资料");
  click("#addSourcesButton");
  wait_text("#banner", "添加来源失败：选择文件失败: zenity: the chooser broke");
  EXPECT_EQ(js("return document.getElementById('banner').classList.contains('error');"), true);

  // Opened on its own in "main", the page holds no knowledge grant: the host's
  // refusal is what the banner shows. Main never leaves a harness page it
  // showed, so this is a run without a harness, on its start page.
  e2e::TavoHome bare_home;
  auto options = bare_home.options();
  for (auto& [name, value] : options.env)
    if (name == "ZEL_BIN") value = "/nonexistent/zel";
  auto without = e2e::Session::start(options);
  ASSERT_TRUE(without) << without.error();
  auto& w = **without;
  ASSERT_TRUE(w.wait_for("return location.href === 'tavo://localhost/index.html';", 30s));
  ASSERT_TRUE(w.navigate("tavo://localhost/knowledge/index.html"));
  auto refused = w.wait_for(
      "const b = document.getElementById('banner');"
      "return !!b && /^读取(本地知识库|账号状态)失败：Command (knowledge_library_list|account_status) not allowed by ACL$/"
      ".test(b.textContent);");
  auto banner = w.execute("const b = document.getElementById('banner'); return b ? b.textContent : null;");
  EXPECT_TRUE(refused) << refused.error() << " banner: " << (banner ? banner->dump() : banner.error());
}

// Another program cuts the search index's files short while the app runs,
// as `truncate` does: the agent's search still answers (from the chunk
// indexes), the app lives on, and the index is made again.
TEST_F(KnowledgePageE2E, ASearchIndexCutShortByAnotherProgramIsMadeAgain) {
  auto notes = home_.root() / "user" / "notes.md";
  e2e::write_text(notes, kNotesText);
  start_on_harness_page();
  if (HasFatalFailure()) return;
  auto created = call_from_harness("knowledge_library_create", {{"name", "读书"}, {"description", ""}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  std::string library = created["value"][0]["id"];
  auto imported = call_from_harness("knowledge_import", {{"libraryId", library}, {"paths", {notes.string()}}});
  ASSERT_TRUE(imported.contains("value")) << imported.dump();

  auto segments = index_files_ending(".seg");
  ASSERT_FALSE(segments.empty());
  ASSERT_EQ(index_files_ending(".head").size(), 1u);
  auto found = search_through_mcp(home_.patch_file(), "本地结构化整理");
  ASSERT_NE(found.dump().find("notes.md"), std::string::npos) << found.dump();

  for (const auto& segment : segments) {
    auto cut = support::run_and_capture("truncate", {"-s", "4096", segment});
    ASSERT_TRUE(cut && cut->wait_status == 0) << segment;
  }
  auto again = search_through_mcp(home_.patch_file(), "本地结构化整理");
  EXPECT_EQ(again, found);
  // Made again, in the background: new files, whole.
  EXPECT_TRUE(e2e::poll_until(
      [&] {
        auto now = index_files_ending(".seg");
        return index_files_ending(".head").size() == 1 && !now.empty() &&
               std::ranges::none_of(now, [&](const std::string& s) { return segments.contains(s); });
      },
      20s))
      << "the index was not made again";
  EXPECT_EQ(search_through_mcp(home_.patch_file(), "本地结构化整理"), found);
  auto listed = call_from_harness("knowledge_library_list", Json::object());
  EXPECT_TRUE(listed.contains("value")) << listed.dump();
}

// Another program overwrites the search index's files with zeros in place,
// keeping their size: the agent's search still gives the right answer (the
// changed pages no longer match their checksums, the file its time), and
// the index is made again.
TEST_F(KnowledgePageE2E, ASearchIndexZeroedInPlaceByAnotherProgramGivesTheRightAnswer) {
  auto notes = home_.root() / "user" / "notes.md";
  e2e::write_text(notes, kNotesText);
  auto other = home_.root() / "user" / "other.md";
  e2e::write_text(other, "# 旅行\n\n山路很长，本地的茶馆在路口。\n");
  start_on_harness_page();
  if (HasFatalFailure()) return;
  auto created = call_from_harness("knowledge_library_create", {{"name", "读书"}, {"description", ""}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  std::string library = created["value"][0]["id"];
  // Two imports, two segments: one word searched for before the zeros, one not.
  for (const auto& file : {notes, other}) {
    auto imported = call_from_harness("knowledge_import", {{"libraryId", library}, {"paths", {file.string()}}});
    ASSERT_TRUE(imported.contains("value")) << imported.dump();
  }
  auto segments = index_files_ending(".seg");
  ASSERT_FALSE(segments.empty());
  auto found = search_through_mcp(home_.patch_file(), "本地结构化整理");
  ASSERT_NE(found.dump().find("notes.md"), std::string::npos) << found.dump();
  for (const auto& segment : segments) {
    const auto size = fs::file_size(segment);
    int fd = ::open(segment.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << segment;
    const std::string zeros(size, '\0');
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
    ASSERT_EQ(fs::file_size(segment), size);
  }
  EXPECT_EQ(search_through_mcp(home_.patch_file(), "本地结构化整理"), found);
  auto tea = search_through_mcp(home_.patch_file(), "茶馆");
  const std::string tea_text = tea.dump();
  EXPECT_NE(tea_text.find("other.md"), std::string::npos) << tea_text;
  EXPECT_NE(tea_text.find("本地的茶馆在路口"), std::string::npos) << tea_text;
  // Made again, in the background: new files, whole.
  EXPECT_TRUE(e2e::poll_until(
      [&] {
        auto now = index_files_ending(".seg");
        return index_files_ending(".head").size() == 1 && !now.empty() &&
               std::ranges::none_of(now, [&](const std::string& s) { return segments.contains(s); });
      },
      20s))
      << "the index was not made again";
  EXPECT_EQ(search_through_mcp(home_.patch_file(), "本地结构化整理"), found);
  EXPECT_EQ(search_through_mcp(home_.patch_file(), "茶馆"), tea);
}

// No browser opens for sign-in: the page shows the command's text as it is,
// with the whole address to open by hand, and keeps it while the sign-in
// waits; the login page's post to that address signs in, and the page says so.
TEST_F(KnowledgePageE2E, SignInWithoutABrowserShowsTheAddressUntilItIsUsed) {
  testing_support::FakeAccountService service;
  testing_support::EnvVarGuard origin("TAVO_ACCOUNT_ORIGIN", service.origin());
  home_.put_tool("xdg-open", "#!/bin/sh\nexit 3\n");
  start();
  if (HasFatalFailure()) return;

  click("#loginButton");
  auto shown = session_->wait_for(
      "const b = document.getElementById('banner');"
      "return !!b && !b.hidden && b.textContent.includes('/login?callback=') ? b.textContent : null;",
      20s);
  ASSERT_TRUE(shown) << shown.error() << " banner: " << text("#banner");
  const std::string banner = shown->get<std::string>();
  const std::string expected_start =
      "打开登录页面失败: xdg-open exit status: 3；请在浏览器中打开以下地址完成登录：" + service.origin() + "/login?callback=";
  EXPECT_TRUE(banner.starts_with(expected_start)) << banner;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(127\.0\.0\.1%3A(\d+)%2Ftavo-work-auth&state=([0-9a-f]{64})$)")))
      << banner;
  // Past the time other messages stay: the address is still there to copy.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(js("const b = document.getElementById('banner'); return b.hidden ? '' : b.textContent;"), Json(banner));

  std::string body = Json{{"state", m[2].str()},
                          {"accessToken", "access-token-from-the-service"},
                          {"refreshToken", "refresh-token-from-the-service"},
                          {"user", {{"id", "u-5"}, {"email", "cy@example.com"}, {"name", "Cy"}, {"avatarUrl", nullptr}}}}
                         .dump();
  auto answer = testing_support::loopback_round_trip(
      static_cast<uint16_t>(std::stoi(m[1].str())),
      fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  service.origin(), body.size(), body));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  wait_toast("Vyra 已连接");
  EXPECT_EQ(js("return document.getElementById('banner').hidden;"), Json(true));
}

// A file whose text step failed reads as that failure where the user looks
// at it, in its row and in the reader, and stays so after the import's
// warning is gone: never as a file waiting for OCR or a parser. A file no
// retry can read (not UTF-8) says why, and invites no retry.
TEST_F(KnowledgePageE2E, AFailedExtractionIsSaidWhereTheSourceIsShown) {
  auto broken = home_.root() / "user" / "broken.docx";
  e2e::write_text(broken, "not a document container");
  auto latin = home_.root() / "user" / "latin.txt";
  e2e::write_text(latin, "caf\xe9 not UTF-8");
  home_.put_chooser({broken, latin});
  start();
  if (HasFatalFailure()) return;
  click("#createLibraryCard");
  type("#libraryName", "资料");
  click("#createSubmit");
  wait_toast("知识库已创建");

  click("#addSourcesButton");
  auto rows = session_->wait_for("return document.querySelectorAll('#sourceList .source-row').length === 2;", 60s);
  ASSERT_TRUE(rows) << rows.error() << " rows: " << text("#sourceList");
  for (int look = 0; look < 2; ++look) {
    if (look == 1) std::this_thread::sleep_for(6s);  // past the warning's time on screen
    click_row("#sourceList .source-row", "broken.docx");
    wait_text("#readerTitle", "broken.docx");
    wait_text("#readerBody h3", "提取失败");
    std::string note = text("#readerBody p");
    EXPECT_TRUE(note.starts_with("文本提取失败: Office 文档容器损坏")) << note;
    EXPECT_TRUE(note.ends_with("。可点击“重新识别”重试。")) << note;
    EXPECT_EQ(text("#readerMeta"), "文本提取失败");

    click_row("#sourceList .source-row", "latin.txt");
    wait_text("#readerTitle", "latin.txt");
    wait_text("#readerBody h3", "等待解析");
    wait_text("#readerBody p", "文件不是 UTF-8 编码的文本，无法提取文字。原文件已经安全保存在本机。");
    EXPECT_EQ(text("#readerBody").find("重试"), std::string::npos) << text("#readerBody");
    EXPECT_EQ(text("#readerBody").find("等待 Office"), std::string::npos) << text("#readerBody");
    EXPECT_NE(text("#sourceList").find("提取失败"), std::string::npos) << text("#sourceList");
  }
}

// What the last release left in its data folder after importing a text file
// that is not UTF-8: the catalog as that release wrote it (its import
// recorded the file failed and invited a retry) and the stored copy.
void write_last_release_store(const fs::path& data, const fs::path& user_file) {
  const std::string library = "fd39847bf4c24136b0b510ce8133fc1a";
  const std::string source = "b320d886f7fe49a5b31fa30235580899";
  auto knowledge = data / "com.tavowork.mac" / "knowledge";
  for (const char* folder : {"files", "content", "index"})
    fs::create_directories(knowledge / "libraries" / library / folder);
  e2e::write_text(knowledge / "libraries" / library / "files" / (source + "-broken.txt"), "ok\xff\xfe bytes\n");
  e2e::write_text(knowledge / "catalog.json", fmt::format(R"({{
  "version": 3,
  "libraries": [
    {{
      "id": "{0}",
      "name": "旧资料",
      "description": "",
      "storage": "local",
      "vyraSpaceId": null,
      "createdAt": 1797326365,
      "updatedAt": 1797326365
    }}
  ],
  "sources": [
    {{
      "id": "{1}",
      "libraryId": "{0}",
      "name": "broken.txt",
      "extension": "txt",
      "sizeBytes": 11,
      "charCount": 0,
      "status": "failed",
      "summary": "文本提取失败: 读取文本失败: stream did not contain valid UTF-8",
      "parseMethod": "文本提取失败",
      "pageCount": null,
      "chunkCount": 0,
      "processedAt": null,
      "createdAt": 1797326365,
      "sourcePath": {2},
      "storageRelPath": "libraries/{0}/files/{1}-broken.txt",
      "contentRelPath": null,
      "indexRelPath": null
    }}
  ],
  "cards": []
}})",
                                                          library, source,
                                                          support::dump_json(Json(user_file.string()))));
}

// A source the last release recorded as failed (a text file that is not
// UTF-8, with an invitation to retry) is read again by this build: the retry
// says why, and the row and the reader then say what this build says, with
// no retry invited. A blank scan waiting for OCR names this machine's engine.
TEST_F(KnowledgePageE2E, AnEarlierReleasesRecordReadAgainSaysWhatThisBuildSays) {
  auto broken = home_.root() / "user" / "broken.txt";
  e2e::write_text(broken, "ok\xff\xfe bytes\n");
  write_last_release_store(home_.data(), broken);
  auto scan = home_.root() / "user" / "blank.png";
  testing_support::write_text_png(scan, "");
  home_.put_chooser({scan});
  start("1 个");
  if (HasFatalFailure()) return;
  click("#localGrid .library-card");
  wait_text("#pageTitle", "旧资料");
  auto listed_row = session_->wait_for("return document.querySelectorAll('#sourceList .source-row').length === 1;");
  ASSERT_TRUE(listed_row) << listed_row.error() << " rows: " << text("#sourceList");

  click_row("#sourceList .source-row", "broken.txt");
  wait_text("#readerTitle", "broken.txt");
  wait_text("#readerBody h3", "提取失败");
  wait_text("#readerBody p", "文本提取失败: 读取文本失败: stream did not contain valid UTF-8。可点击“重新识别”重试。");

  click("#reprocessButton");
  const std::string why = "文件不是 UTF-8 编码的文本，无法提取文字";
  wait_text("#banner", "重新识别失败：" + why, 60s);
  wait_text("#readerBody h3", "等待解析");
  wait_text("#readerBody p", why + "。原文件已经安全保存在本机。");
  EXPECT_EQ(text("#readerBody").find("重试"), std::string::npos) << text("#readerBody");
  EXPECT_NE(text("#sourceList").find("等待解析"), std::string::npos) << text("#sourceList");
  auto listed = call_from_harness("knowledge_source_list", {{"libraryId", "fd39847bf4c24136b0b510ce8133fc1a"}});
  ASSERT_TRUE(listed.contains("value")) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["status"], "needs-parser");
  EXPECT_EQ(listed["value"][0]["summary"], why);
  EXPECT_EQ(listed["value"][0]["parseMethod"], "尚未解析");

  enter_knowledge_frame();
  click("#addSourcesButton");
  wait_toast("来源处理已完成", 120s);
  auto both_rows = session_->wait_for("return document.querySelectorAll('#sourceList .source-row').length === 2;");
  ASSERT_TRUE(both_rows) << both_rows.error() << " rows: " << text("#sourceList");
  click_row("#sourceList .source-row", "blank.png");
  wait_text("#readerTitle", "blank.png");
  wait_text("#readerBody h3", "等待 OCR");
  wait_text("#readerBody p", "可使用 Tesseract 在本机重新识别。图片与文档内容不会上传。");
}

}  // namespace
