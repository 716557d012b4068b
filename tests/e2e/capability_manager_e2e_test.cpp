// The capability manager page in the real binary: opened from the harness
// page, driven through its own buttons and dialogs, checked against the
// patch file and the skill folders on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "small_disk.h"
#include "support/mounts.h"
#include "tavo_app_session.h"
#include "x_windows.h"

namespace {

using support::Json;
namespace fs = std::filesystem;

// Member order of a script's result is the browser's: compare as plain JSON.
using e2e::plain;

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n# " + name + "\n\nSteps.\n";
}

// A patch file holding one stdio server written by hand, with the id the page would give it.
std::string stdio_record(const std::string& name) {
  return "- insert:\n"
         "    - id: mcp-" + name + "\n"
         "      name: \"@quorvane-ai/zel-mcp-client\"\n"
         "      config:\n"
         "        serverName: " + name + "\n"
         "        transport: stdio\n"
         "        command: node\n";
}

class CapabilityManagerE2E : public e2e::HarnessPageTest {
 protected:
  void start() { start_on_harness_page(); }

  // The page command from the harness page in "main"; the reply ({value} or {error}).
  nlohmann::json open_from_main(const Json& args) {
    EXPECT_TRUE(e2e::switch_to_page(*session_, "http://127.0.0.1:")) << "no harness page";
    auto r = e2e::invoke_from_page(*session_, "open_capability_manager", args);
    EXPECT_TRUE(r) << r.error();
    return r ? plain(*r) : nlohmann::json();
  }

  // Shows the manager on a tab, switches to it and waits for both lists.
  // Unless `real_confirm`, confirmations answer yes and are kept for the checks.
  void open_manager(const std::string& tab, bool real_confirm = false) {
    ASSERT_EQ(open_from_main({{"tab", tab}}), (nlohmann::json{{"value", nullptr}}));
    ASSERT_TRUE(e2e::switch_to_page(*session_, e2e::kManagerPage));
    auto ready = session_->wait_for(
        "return document.visibilityState === 'visible' && "
        "document.getElementById('mcpSummary').textContent !== '加载中…' && "
        "document.getElementById('skillSummary').textContent !== '加载中…' && "
        "document.getElementById('refreshButton').textContent === '↻';",
        std::chrono::seconds(10));
    ASSERT_TRUE(ready) << ready.error();
    if (real_confirm) return;
    ASSERT_TRUE(js("window.__confirms = []; window.confirm = (m) => { window.__confirms.push(m); return true; };"
                   "return true;"));
  }

  // Runs a script on the current page; null (and a failure) when it throws.
  Json js(const std::string& script, Json args = Json::array()) {
    auto r = session_->execute(script, std::move(args));
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  // A pointer click through the driver: the element must be shown and on top.
  void click(const std::string& css) {
    auto element = session_->find_element(css);
    ASSERT_TRUE(element) << css << ": " << element.error();
    auto clicked = session_->command("POST", "element/" + *element + "/click");
    EXPECT_TRUE(clicked) << css << ": " << clicked.error();
  }

  // Clicks an action button on the card with this title (".mcp-card" or ".skill-card").
  void click_card(const std::string& card, const std::string& title, const std::string& action) {
    auto marked = js("document.querySelectorAll('[data-test-target]').forEach(e => e.removeAttribute('data-test-target'));"
                     "const c = Array.from(document.querySelectorAll(arguments[0]))"
                     ".find(c => c.querySelector('.card-title').textContent === arguments[1]);"
                     "const b = c && c.querySelector(`[data-action=${arguments[2]}]`);"
                     "if (!b) return false; b.dataset.testTarget = '1'; return true;",
                     Json{card, title, action});
    ASSERT_EQ(marked, true) << card << " " << title << " " << action;
    click("[data-test-target]");
  }

  // Keys through the driver, each pressed and released in turn, `modifier`
  // held throughout ("" for none). Names as in kKeys.
  void press(const std::vector<std::string>& names, const std::string& modifier = "") {
    static const std::map<std::string, std::string> kKeys = {
        {"Tab", "\uE004"}, {"Enter", "\uE007"}, {"Shift", "\uE008"}, {"Escape", "\uE00C"}};
    Json steps = Json::array();
    if (!modifier.empty()) steps.push_back({{"type", "keyDown"}, {"value", kKeys.at(modifier)}});
    for (const auto& n : names) {
      const std::string key = kKeys.contains(n) ? kKeys.at(n) : n;
      steps.push_back({{"type", "keyDown"}, {"value", key}});
      steps.push_back({{"type", "keyUp"}, {"value", key}});
    }
    if (!modifier.empty()) steps.push_back({{"type", "keyUp"}, {"value", kKeys.at(modifier)}});
    auto done = session_->command("POST", "actions",
                                  Json{{"actions", Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
    EXPECT_TRUE(done) << done.error();
  }

  // A mouse click at a point of the page, wherever the pointer was before.
  void click_at(int x, int y) {
    Json steps = Json::array({Json{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                              Json{{"type", "pointerDown"}, {"button", 0}}, Json{{"type", "pointerUp"}, {"button", 0}}});
    auto done = session_->command(
        "POST", "actions",
        Json{{"actions", Json::array({Json{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", steps}}})}});
    EXPECT_TRUE(done) << done.error();
  }

  // The focused control: its id, else its label, else its text.
  Json focused() {
    return js("const a = document.activeElement;"
              "return a ? (a.id || a.getAttribute('aria-label') || a.textContent) : null;");
  }

  Json tech_lines() {
    return js("return Array.from(document.querySelectorAll('.mcp-card')).map(c => "
              "[c.querySelector('.card-title').textContent, c.querySelector('.tech').textContent]);");
  }

  // Types into a field (or picks a choice) the way the user would end up.
  void fill(const std::string& id, const std::string& value) {
    EXPECT_EQ(js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                 "e.dispatchEvent(new Event('input', {bubbles: true}));"
                 "e.dispatchEvent(new Event('change', {bubbles: true})); return e.value;",
                 Json{id, value}),
              value)
        << id;
  }

  // Waits until the toast shows exactly this text.
  void expect_toast(const std::string& text) {
    auto shown = session_->wait_for("const t = document.getElementById('toast');"
                                    "return !t.hidden && t.textContent === " +
                                        Json(text).dump() + ";",
                                    std::chrono::seconds(10));
    EXPECT_TRUE(shown) << "toast " << text << ": " << shown.error() << " (shows "
                       << js("return document.getElementById('toast').textContent;") << ", banner "
                       << js("return document.getElementById('error').textContent;") << ")";
    // The next toast starts from a clean slate.
    js("document.getElementById('toast').hidden = true; return true;");
  }

  std::string banner() {
    auto v = js("const e = document.getElementById('error'); return e.hidden ? '' : e.textContent;");
    return v.is_string() ? v.get<std::string>() : "";
  }

  bool dialog_open(const std::string& id) {
    return js("return !document.getElementById(arguments[0]).hidden;", Json{id}) == true;
  }

  void screenshot(const std::string& file) {
    // Let the last change reach the screen first.
    auto painted = session_->execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    ASSERT_TRUE(painted) << painted.error();
    auto png = session_->screenshot_png();
    ASSERT_TRUE(png) << png.error();
    std::ofstream(fs::temp_directory_path() / file, std::ios::binary) << *png;
  }
};

// The page command shows the hidden window on the tab it names; only the exact
// text "skills" selects the skills tab.
TEST_F(CapabilityManagerE2E, PageCommandShowsTheWindowOnTheRequestedTab) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(e2e::switch_to_page(*session_, e2e::kManagerPage));
  EXPECT_EQ(js("return document.visibilityState;"), "hidden");

  struct Case {
    Json args;
    bool skills;
  };
  const Case cases[] = {
      {{{"tab", "skills"}}, true}, {Json::object(), false},   {{{"tab", "skills"}}, true},
      {{{"tab", "Skills"}}, false}, {{{"tab", "skills"}}, true}, {{{"tab", nullptr}}, false},
      {{{"tab", "skills"}}, true}, {{{"tab", " skills"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(open_from_main(c.args), (nlohmann::json{{"value", nullptr}}));
    ASSERT_TRUE(e2e::switch_to_page(*session_, e2e::kManagerPage));
    auto state = session_->wait_for(
        std::string("const skills = !document.getElementById('skillsSection').hidden;"
                    "return document.visibilityState === 'visible' && skills === ") +
            (c.skills ? "true" : "false") +
            " && document.getElementById('mcpSection').hidden === skills && "
            "document.getElementById('tabSkills').classList.contains('active') === skills && "
            "document.activeElement === document.getElementById('searchInput') && "
            "[document.getElementById('searchInput').placeholder, "
            "document.getElementById('contextAction').textContent];",
        std::chrono::seconds(5));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, c.skills ? (Json{"搜索技能", "＋ 导入技能"}) : (Json{"搜索 MCP 服务", "＋ 添加 MCP"}));
  }
}

TEST_F(CapabilityManagerE2E, McpServersAreAddedEditedAndRemovedInThePatchFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  // The app's own local endpoints are the only servers at first.
  auto builtin = tech_lines();
  ASSERT_TRUE(builtin.is_array());
  const size_t n0 = builtin.size();
  auto summary = [&](size_t n) { return std::to_string(n) + " 个服务 · 保存即热生效"; };
  EXPECT_EQ(js("return document.getElementById('mcpSummary').textContent;"), summary(n0));
  auto with = [&](std::vector<Json> mine) {
    Json all = builtin;
    for (auto& m : mine) all.push_back(m);
    return all;
  };

  // Add.
  click("#contextAction");
  ASSERT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(js("return document.getElementById('mcpModalTitle').textContent;"), "添加 MCP 服务");
  fill("mcpName", "  github ");
  fill("mcpTransport", "stdio");
  fill("mcpCommand", "npx");
  fill("mcpArgs", "-y\n\n  @example/server-github  \n");
  fill("mcpEnv", "{\"GITHUB_TOKEN\": \"t0k\"}");
  click("#mcpSave");
  expect_toast("MCP 配置已保存并热生效");
  EXPECT_FALSE(dialog_open("mcpModal"));
  std::string file = e2e::read_text(home_.patch_file());
  for (const char* part : {"serverName: github", "npx", "@example/server-github", "GITHUB_TOKEN", "t0k"})
    EXPECT_NE(file.find(part), std::string::npos) << part << " in\n" << file;
  EXPECT_EQ(tech_lines(), with({Json{"github", "npx -y @example/server-github"}}));

  // A record written by hand, with values the dialog has no fields for.
  std::string hand = "- id: user-layer\n"
                     "  insert:\n"
                     "    - id: other\n"
                     "      name: other-plugin\n"
                     "- insert:\n"
                     "    - id: mcp-kept\n"
                     "      name: \"@quorvane-ai/zel-mcp-client\"\n"
                     "      config:\n"
                     "        serverName: kept\n"
                     "        transport: stdio\n"
                     "        command: node\n"
                     "        args: [server.js]\n"
                     "        cwd: /srv/kept\n"
                     "        toolCallTimeoutMs: 45000\n";
  e2e::write_text(home_.patch_file(), file + hand);
  click("#refreshButton");
  ASSERT_TRUE(session_->wait_for("return document.getElementById('mcpSummary').textContent === " +
                                 Json(summary(n0 + 2)).dump() + ";"))
      << banner();

  // Edit keeps what the dialog does not show.
  click_card(".mcp-card", "kept", "edit-mcp");
  ASSERT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(js("return ['mcpModalTitle'].map(i => document.getElementById(i).textContent)"
               ".concat(['mcpName', 'mcpTransport', 'mcpCommand', 'mcpArgs', 'mcpEnv']"
               ".map(i => document.getElementById(i).value));"),
            (Json{"编辑 MCP 服务", "kept", "stdio", "node", "server.js", ""}));
  fill("mcpArgs", "server.js\n--verbose");
  click("#mcpSave");
  expect_toast("MCP 配置已保存并热生效");
  file = e2e::read_text(home_.patch_file());
  for (const char* part : {"--verbose", "/srv/kept", "45000", "other-plugin", "user-layer", "serverName: github"})
    EXPECT_NE(file.find(part), std::string::npos) << part << " in\n" << file;

  // Edit to the other transport: the hidden stdio fields are not sent.
  click_card(".mcp-card", "github", "edit-mcp");
  ASSERT_EQ(js("return document.getElementById('mcpName').value;"), "github");
  fill("mcpTransport", "streamable-http");
  EXPECT_EQ(js("return [document.getElementById('mcpStdioFields').hidden, "
               "document.getElementById('mcpHttpFields').hidden];"),
            (Json{true, false}));
  fill("mcpUrl", "https://mcp.example.invalid/mcp");
  fill("mcpHeaders", "{\"Authorization\": \"Bearer abc\"}");
  click("#mcpSave");
  expect_toast("MCP 配置已保存并热生效");
  file = e2e::read_text(home_.patch_file());
  for (const char* part : {"https://mcp.example.invalid/mcp", "Authorization", "serverName: github"})
    EXPECT_NE(file.find(part), std::string::npos) << part << " in\n" << file;
  for (const char* gone : {"npx", "GITHUB_TOKEN"}) EXPECT_EQ(file.find(gone), std::string::npos) << gone << " in\n" << file;
  EXPECT_EQ(tech_lines(), with({Json{"github", "https://mcp.example.invalid/mcp"},
                                 Json{"kept", "node server.js --verbose"}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("cape2e-mcp-tab.png"));

  // Remove, after the confirmation naming the server.
  click_card(".mcp-card", "github", "remove-mcp");
  expect_toast("MCP 服务已删除");
  EXPECT_EQ(js("return window.__confirms;"), (Json{"删除 MCP 服务 “github”？"}));
  file = e2e::read_text(home_.patch_file());
  EXPECT_EQ(file.find("github"), std::string::npos) << file;
  for (const char* part : {"serverName: kept", "/srv/kept", "other-plugin"})
    EXPECT_NE(file.find(part), std::string::npos) << part << " in\n" << file;
  EXPECT_EQ(js("return document.getElementById('mcpSummary').textContent;"), summary(n0 + 1));
  EXPECT_EQ(tech_lines(), with({Json{"kept", "node server.js --verbose"}}));
}

TEST_F(CapabilityManagerE2E, SkillsAreReadEditedSwitchedImportedAndRemovedOnDisk) {
  const std::string alpha_text = skill_md("alpha", "First skill");
  e2e::write_text(home_.skills() / "alpha" / "SKILL.md", alpha_text);
  e2e::write_text(home_.workspace() / ".agents" / "skills" / "wsskill" / "SKILL.md", skill_md("wsskill", "Local"));
  const fs::path typed = home_.root() / "sources" / "typed-skill";
  const fs::path picked = home_.root() / "sources" / "picked-skill";
  e2e::write_text(typed / "SKILL.md", skill_md("typed-skill", "Typed in"));
  e2e::write_text(picked / "SKILL.md", skill_md("picked-skill", "Picked"));
  home_.put_tool("zenity", "#!/bin/sh\necho '" + picked.string() + "'\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));

  auto counts = [&] {
    return js("return ['installedCount', 'workspaceCount', 'skillSummary']"
              ".map(i => document.getElementById(i).textContent);");
  };
  auto titles = [&] {
    return js("return Array.from(document.querySelectorAll('.skill-card .card-title')).map(e => e.textContent);");
  };
  EXPECT_EQ(counts(), (Json{"1", "1", "共 2 个 · 已启用 2 个"}));
  EXPECT_EQ(titles(), (Json{"alpha"}));
  auto alpha_path = js("return document.querySelector('.skill-card').dataset.path;");
  ASSERT_TRUE(alpha_path.is_string());
  const std::string alpha = alpha_path.get<std::string>();

  // View.
  click_card(".skill-card", "alpha", "read-skill");
  ASSERT_TRUE(session_->wait_for("return !document.getElementById('skillModal').hidden;"));
  EXPECT_EQ(js("return [document.getElementById('skillModalTitle').textContent, "
               "document.getElementById('skillContent').value];"),
            (Json{"alpha", alpha_text}));
  auto meta = js("return document.getElementById('skillMeta').textContent;");
  EXPECT_TRUE(meta.is_string() && meta.get<std::string>().ends_with(" · " + alpha)) << meta;

  // Edit: saved as typed, trailing blanks included.
  const std::string edited = skill_md("alpha", "Edited skill") + "More steps.\n\n  ";
  fill("skillContent", edited);
  click("#skillSave");
  expect_toast("Skill 已保存");
  EXPECT_FALSE(dialog_open("skillModal"));
  EXPECT_EQ(e2e::read_text(home_.skills() / "alpha" / "SKILL.md"), edited);
  EXPECT_EQ(js("return document.querySelector('.skill-card .card-desc').textContent;"), "Edited skill");

  // Off and on again.
  click_card(".skill-card", "alpha", "disable-skill");
  expect_toast("Skill 已停用");
  EXPECT_TRUE(fs::exists(home_.skills() / "alpha" / "SKILL.md.disabled"));
  EXPECT_FALSE(fs::exists(home_.skills() / "alpha" / "SKILL.md"));
  EXPECT_EQ(counts(), (Json{"1", "1", "共 2 个 · 已启用 1 个"}));
  EXPECT_EQ(js("return [document.querySelector('.skill-card .tag').textContent, "
               "Array.from(document.querySelectorAll('.skill-card [data-action]')).map(b => b.dataset.action)];"),
            (Json{"已停用", {"read-skill", "enable-skill", "remove-skill"}}));
  click_card(".skill-card", "alpha", "enable-skill");
  expect_toast("Skill 已启用");
  EXPECT_TRUE(fs::exists(home_.skills() / "alpha" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(home_.skills() / "alpha" / "SKILL.md.disabled"));
  EXPECT_EQ(e2e::read_text(home_.skills() / "alpha" / "SKILL.md"), edited);
  EXPECT_EQ(counts(), (Json{"1", "1", "共 2 个 · 已启用 2 个"}));

  // Import a typed path; the import lands on the installed tab.
  click(".source-tab[data-filter=workspace]");
  EXPECT_EQ(titles(), (Json{"wsskill"}));
  click("#contextAction");
  ASSERT_TRUE(dialog_open("importModal"));
  fill("importPath", "  " + typed.string() + "  ");
  click("#importSubmit");
  expect_toast("Skill 已导入");
  EXPECT_FALSE(dialog_open("importModal"));
  EXPECT_EQ(e2e::read_text(home_.skills() / "typed-skill" / "SKILL.md"), skill_md("typed-skill", "Typed in"));
  EXPECT_TRUE(fs::exists(typed / "SKILL.md")) << "the source stays";
  EXPECT_EQ(js("return document.querySelector('.source-tab.active').dataset.filter;"), "installed");
  EXPECT_EQ(counts(), (Json{"2", "1", "共 3 个 · 已启用 3 个"}));

  // Import through the folder chooser.
  click("#contextAction");
  EXPECT_EQ(js("return document.getElementById('importPath').value;"), "");
  click("#importPick");
  ASSERT_TRUE(session_->wait_for("return document.getElementById('importPath').value;"))
      << banner();
  EXPECT_EQ(js("return document.getElementById('importPath').value;"), picked.string());
  click("#importSubmit");
  expect_toast("Skill 已导入");
  EXPECT_EQ(e2e::read_text(home_.skills() / "picked-skill" / "SKILL.md"), skill_md("picked-skill", "Picked"));
  EXPECT_EQ(counts(), (Json{"3", "1", "共 4 个 · 已启用 4 个"}));
  ASSERT_NO_FATAL_FAILURE(screenshot("cape2e-skills-tab.png"));

  // Remove, after the confirmation naming the skill.
  click_card(".skill-card", "alpha", "remove-skill");
  expect_toast("Skill 已删除");
  EXPECT_EQ(js("return window.__confirms;"), (Json{"删除 Skill “alpha”？此操作不可撤销。"}));
  EXPECT_FALSE(fs::exists(home_.skills() / "alpha"));
  EXPECT_TRUE(fs::exists(home_.skills() / "picked-skill" / "SKILL.md"));
  EXPECT_EQ(counts(), (Json{"2", "1", "共 3 个 · 已启用 3 个"}));
  EXPECT_EQ(banner(), "");
}

TEST_F(CapabilityManagerE2E, HostErrorsShowInTheBannerAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  const std::string before = e2e::read_text(home_.patch_file());

  // A name the host refuses: the dialog stays open with its text in the banner and a toast.
  click("#contextAction");
  fill("mcpName", "bad name!");
  fill("mcpCommand", "npx");
  click("#mcpSave");
  const std::string refused = "serverName 必须匹配 ^[A-Za-z0-9_-]{1,32}$（字母/数字/_-，≤32 字符）";
  ASSERT_TRUE(session_->wait_for("return !document.getElementById('error').hidden;")) << "no banner";
  EXPECT_EQ(banner(), refused);
  EXPECT_EQ(js("return document.getElementById('toast').textContent;"), refused);
  EXPECT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(e2e::read_text(home_.patch_file()), before);
  click("#mcpModal [data-close]");
  EXPECT_EQ(banner(), "");

  // A patch file that cannot be parsed: the load fails with the host's text
  // and a change refuses rather than overwrite it.
  const std::string broken = "# mine\n- [a, b\n";
  e2e::write_text(home_.patch_file(), broken);
  click("#refreshButton");
  ASSERT_TRUE(session_->wait_for("return !document.getElementById('error').hidden && "
                                 "document.getElementById('refreshButton').textContent === '↻';"))
      << "no banner";
  const std::string prefix = "加载 MCP 服务失败：解析 " + home_.patch_file().string() + " 失败: ";
  EXPECT_TRUE(banner().starts_with(prefix)) << banner();
  EXPECT_GT(banner().size(), prefix.size());
  EXPECT_EQ(js("return document.getElementById('skillSummary').textContent;"), "共 0 个 · 已启用 0 个")
      << "the skill list still loads";

  click("#contextAction");
  fill("mcpName", "good");
  fill("mcpCommand", "npx");
  click("#mcpSave");
  ASSERT_TRUE(session_->wait_for("return document.getElementById('error').textContent.startsWith('解析 ');"))
      << banner();
  EXPECT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(e2e::read_text(home_.patch_file()), broken);
}

TEST_F(CapabilityManagerE2E, MarkupInNamesIsShownAsText) {
  e2e::write_text(home_.patch_file(),
                  "- insert:\n"
                  "    - id: mcp-markup\n"
                  "      name: \"@quorvane-ai/zel-mcp-client\"\n"
                  "      config:\n"
                  "        serverName: \"<b>x</b>\"\n"
                  "        transport: stdio\n"
                  "        command: \"<img src=x onerror=window.__hit=1>\"\n");
  e2e::write_text(home_.skills() / "marked" / "SKILL.md",
                  "---\nname: \"<i>y</i>\"\ndescription: \"<script>window.__hit=2</script>\"\n---\nbody\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  EXPECT_EQ(js("const c = document.querySelector('.mcp-card');"
               "return [c.querySelector('.card-title').textContent, c.querySelector('.tech').textContent, "
               "c.querySelectorAll('b, img').length];"),
            (Json{"<b>x</b>", "<img src=x onerror=window.__hit=1>", 0}));
  click("#tabSkills");
  EXPECT_EQ(js("const c = document.querySelector('.skill-card');"
               "return [c.querySelector('.card-title').textContent, c.querySelector('.card-desc').textContent, "
               "c.querySelectorAll('i, script').length, window.__hit === undefined];"),
            (Json{"<i>y</i>", "<script>window.__hit=2</script>", 0, true}));
}

// Switching the transport changes which fields show, never where the dialog's
// buttons are: a click where "保存" was before the switch saves.
TEST_F(CapabilityManagerE2E, DialogKeepsItsPlaceWhileItsFieldsChange) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  const std::string where = "const d = document.querySelector('#mcpModal .dialog').getBoundingClientRect();"
                            "const s = document.getElementById('mcpSave').getBoundingClientRect();"
                            "return [Math.round(d.top), Math.round(d.bottom), "
                            "Math.round(s.left + s.width / 2), Math.round(s.top + s.height / 2)];";
  click("#contextAction");
  ASSERT_TRUE(dialog_open("mcpModal"));
  const Json opened = js(where);
  ASSERT_TRUE(opened.is_array() && opened.size() == 4) << opened;
  ASSERT_NO_FATAL_FAILURE(screenshot("cape2e-mcp-dialog-stdio.png"));

  // "保存" with no name: the error shows in the dialog and nothing moves.
  click_at(opened[2].get<int>(), opened[3].get<int>());
  ASSERT_TRUE(session_->wait_for("return !document.querySelector('#mcpModal [data-dialog-error]').hidden;"));
  EXPECT_EQ(js(where), opened);

  fill("mcpName", "remote");
  for (const char* transport : {"streamable-http", "stdio", "streamable-http"}) {
    fill("mcpTransport", transport);
    EXPECT_EQ(js(where), opened) << transport;
  }
  fill("mcpUrl", "https://mcp.example.invalid/mcp");
  ASSERT_NO_FATAL_FAILURE(screenshot("cape2e-mcp-dialog-http.png"));
  click_at(opened[2].get<int>(), opened[3].get<int>());
  expect_toast("MCP 配置已保存并热生效");
  EXPECT_FALSE(dialog_open("mcpModal"));
  const std::string file = e2e::read_text(home_.patch_file());
  for (const char* part : {"serverName: remote", "https://mcp.example.invalid/mcp"})
    EXPECT_NE(file.find(part), std::string::npos) << part << " in\n" << file;
}

// Tab and Shift+Tab go round the open dialog's controls and never reach the
// page behind; closing gives the focus back to the button that opened it.
TEST_F(CapabilityManagerE2E, FocusStaysInTheOpenDialogAndReturnsToItsOpener) {
  e2e::write_text(home_.patch_file(), stdio_record("mine"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  click("#contextAction");
  ASSERT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(focused(), "mcpName");

  auto walk = [&](int steps, const std::string& modifier) {
    Json seen = Json::array();
    for (int i = 0; i < steps; ++i) {
      press({"Tab"}, modifier);
      seen.push_back(focused());
    }
    return seen;
  };
  EXPECT_EQ(walk(8, ""), (Json{"mcpTransport", "mcpCommand", "mcpArgs", "mcpEnv", "取消", "mcpSave", "关闭",
                               "mcpName"}));
  EXPECT_EQ(walk(3, "Shift"), (Json{"关闭", "mcpSave", "取消"}));

  // The other transport's fields are skipped while hidden.
  fill("mcpTransport", "streamable-http");
  click("#mcpName");
  EXPECT_EQ(walk(4, ""), (Json{"mcpTransport", "mcpUrl", "mcpHeaders", "取消"}));

  press({"Escape"});
  EXPECT_FALSE(dialog_open("mcpModal"));
  EXPECT_EQ(focused(), "contextAction");

  // Saved from the keyboard, opened from a card: the list is drawn anew and
  // the focus goes to the same button of that card.
  click_card(".mcp-card", "mine", "edit-mcp");
  ASSERT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(focused(), "mcpName");
  press({"Tab", "Tab"}, "Shift");
  EXPECT_EQ(focused(), "mcpSave");
  press({"Enter"});
  expect_toast("MCP 配置已保存并热生效");
  EXPECT_FALSE(dialog_open("mcpModal"));
  EXPECT_EQ(js("const a = document.activeElement, c = a.closest('.mcp-card');"
               "return [c && c.dataset.id, a.dataset.action];"),
            (Json{"mcp-mine", "edit-mcp"}));
}

// Escape that only ends an input method's composition keeps the dialog and
// what was typed; the next Escape closes it.
TEST_F(CapabilityManagerE2E, EscapeWhileComposingKeepsTheDialog) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  click("#contextAction");
  ASSERT_TRUE(dialog_open("mcpModal"));
  press({"g", "h"});
  // The input method's events: no driver can compose, so the page gets them as the web view sends them.
  js("const f = document.getElementById('mcpName');"
     "f.dispatchEvent(new CompositionEvent('compositionstart', {bubbles: true, data: ''}));"
     "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', isComposing: true, "
     "bubbles: true, cancelable: true}));"
     "f.dispatchEvent(new CompositionEvent('compositionend', {bubbles: true, data: ''}));"
     "return true;");
  EXPECT_TRUE(dialog_open("mcpModal"));
  EXPECT_EQ(js("return document.getElementById('mcpName').value;"), "gh");
  press({"Escape"});
  EXPECT_FALSE(dialog_open("mcpModal"));
}

// Errors the page finds itself: the bare message (no "Error: "), in the open
// dialog as well as the banner and the toast, with the field it is about focused.
TEST_F(CapabilityManagerE2E, PageErrorsShowInTheDialogAtTheirField) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string message;
    std::string focus;
  };
  const Case cases[] = {
      {"no name", {{"mcpName", "  "}, {"mcpCommand", "npx"}}, "请填写服务器名称", "mcpName"},
      {"env", {{"mcpName", "a"}, {"mcpCommand", "npx"}, {"mcpEnv", "{bad"}}, "环境变量 不是合法 JSON", "mcpEnv"},
      {"headers",
       {{"mcpName", "a"}, {"mcpTransport", "streamable-http"}, {"mcpUrl", "https://x.invalid"}, {"mcpHeaders", "nope"}},
       "请求头 不是合法 JSON",
       "mcpHeaders"},
      {"host: name", {{"mcpName", "bad name!"}, {"mcpCommand", "npx"}},
       "serverName 必须匹配 ^[A-Za-z0-9_-]{1,32}$（字母/数字/_-，≤32 字符）", "mcpName"},
      {"host: command", {{"mcpName", "a"}, {"mcpCommand", " "}}, "stdio 传输必须填写 command", "mcpCommand"},
  };
  const std::string before = e2e::read_text(home_.patch_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click("#contextAction");
    ASSERT_TRUE(dialog_open("mcpModal"));
    for (const auto& [id, value] : c.fields) fill(id, value);
    click("#mcpSave");
    auto shown = session_->wait_for("const e = document.querySelector('#mcpModal [data-dialog-error]');"
                                    "return !e.hidden && e.textContent;");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, c.message);
    EXPECT_EQ(banner(), c.message);
    EXPECT_EQ(js("return document.getElementById('toast').textContent;"), c.message);
    EXPECT_EQ(focused(), c.focus);
    if (std::string(c.name) == "no name") {
      ASSERT_NO_FATAL_FAILURE(screenshot("cape2e-mcp-dialog-error.png"));
    }
    click("#mcpModal [data-close]");
    EXPECT_EQ(banner(), "");
  }
  EXPECT_EQ(e2e::read_text(home_.patch_file()), before);

  // A dialog opened again starts without the last error.
  click("#contextAction");
  EXPECT_EQ(js("return document.querySelector('#mcpModal [data-dialog-error]').hidden;"), true);
  press({"Escape"});

  click("#tabSkills");
  click("#contextAction");
  ASSERT_TRUE(dialog_open("importModal"));
  fill("importPath", "   ");
  click("#importSubmit");
  EXPECT_EQ(js("return document.querySelector('#importModal [data-dialog-error]').textContent;"), "请填写本地 Skill 路径");
  EXPECT_EQ(focused(), "importPath");
}

// confirm() is the application's dialog over the page's window: the window's
// title, "取消" first in line, so Enter keeps the server; "确定" removes it.
TEST_F(CapabilityManagerE2E, DeletionIsConfirmedInTheApplicationsOwnDialog) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  e2e::write_text(home_.patch_file(), stdio_record("victim"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("mcp", true));
  const int display = session_->display();
  const std::string title = "能力管理 · Tavo Rizo";
  std::vector<long> before;
  for (const auto& w : e2e::visible_windows(display)) before.push_back(w.id);

  // The driver's click returns once the page has handled it, so after the dialog is answered.
  auto answer_with = [&](const std::string& keys) -> std::optional<e2e::XWindow> {
    auto marked = js("const c = Array.from(document.querySelectorAll('.mcp-card'))"
                     ".find(c => c.querySelector('.card-title').textContent === 'victim');"
                     "const b = c && c.querySelector('[data-action=remove-mcp]');"
                     "if (!b) return null; b.id = 'victimRemove'; return true;");
    if (marked != true) return std::nullopt;
    auto button = session_->find_element("#victimRemove");
    if (!button) return std::nullopt;
    std::thread clicker([&] { (void)session_->command("POST", "element/" + *button + "/click"); });
    std::optional<e2e::XWindow> dialog;
    for (int i = 0; i < 100 && !dialog; ++i) {
      for (const auto& w : e2e::visible_windows(display))
        if (std::find(before.begin(), before.end(), w.id) == before.end() && w.width > 1) dialog = w;
      if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (dialog) {
      (void)e2e::on_display(display, "xdotool windowfocus --sync " + std::to_string(dialog->id) +
                                         "; xdotool key --delay 100 " + keys);
    }
    clicker.join();
    return dialog;
  };

  // However often the user asks and thinks better of it, each time is asked.
  for (int asked = 1; asked <= 7; ++asked) {
    auto dialog = answer_with("Return");
    ASSERT_TRUE(dialog) << "no dialog window came up, time " << asked;
    EXPECT_EQ(dialog->name, title);
    EXPECT_EQ(js("return document.getElementById('toast').hidden;"), true) << "no removal reported";
    EXPECT_NE(e2e::read_text(home_.patch_file()).find("victim"), std::string::npos) << "Enter cancels";
    EXPECT_EQ(js("return document.querySelectorAll('.mcp-card[data-id=mcp-victim]').length;"), 1);
  }

  auto dialog = answer_with("Tab Return");
  ASSERT_TRUE(dialog) << "no dialog window came up";
  expect_toast("MCP 服务已删除");
  EXPECT_EQ(e2e::read_text(home_.patch_file()).find("victim"), std::string::npos);
}

// How a quit reaches the app mid-import: Ctrl-C in its terminal signals its
// whole group (the driver's here, which that ends too); `kill` or a logout
// sends SIGTERM to the app alone.
struct QuitCase {
  const char* name;
  int signal;
  bool whole_group;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class SkillImportQuitE2E : public CapabilityManagerE2E, public ::testing::WithParamInterface<QuitCase> {};

// The data files of the big skill below a folder, however deep.
size_t parts_below(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("part-")) ++n;
  return n;
}

const std::string kRemovalPrefix = ".tavo-remove-";

// Where an import or a removal stands aside, directly in a skills folder.
std::vector<std::string> staging_folders(const fs::path& skills) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with(".tavo-import-") || name.starts_with(".tavo-remove-")) found.push_back(name);
  }
  return found;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    found.push_back(it->path().filename());
  return found;
}

// A big skill imported from the page, the app ended mid-copy: after a
// restart the skill is not listed, nothing of the cut import is left, and
// the same import succeeds whole.
TEST_P(SkillImportQuitE2E, AQuitMidCopyLeavesNoHalfSkillAndTheImportSucceedsAfterARestart) {
  // A copy of a good part of a second. The sources are sparse: only the
  // copies take room on the disk (256 MiB at most, removed with the home).
  constexpr size_t kParts = 2000;
  constexpr uintmax_t kPartSize = 128 * 1024;
  const fs::path source = home_.root() / "sources" / "bigskill";
  const std::string skill_text = skill_md("bigskill", "Big");
  e2e::write_text(source / "SKILL.md", skill_text);
  fs::create_directories(source / "data");
  for (size_t i = 0; i < kParts; ++i) {
    auto part = source / "data" / ("part-" + std::to_string(i) + ".bin");
    std::ofstream(part).close();
    fs::resize_file(part, kPartSize);
  }
  const fs::path placed = home_.skills() / "bigskill";
  auto titles = [&] {
    return js("return Array.from(document.querySelectorAll('.skill-card .card-title')).map(e => e.textContent);");
  };
  auto import_big_skill = [&] {
    click("#contextAction");
    ASSERT_TRUE(dialog_open("importModal"));
    fill("importPath", source.string());
    click("#importSubmit");
  };

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  const pid_t app = e2e::app_pid_for(home_.data());
  ASSERT_GT(app, 0);
  ASSERT_NO_FATAL_FAILURE(import_big_skill());
  // Cut as soon as the copy is under way.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (parts_below(home_.skills()) < 10 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(parts_below(home_.skills()), 10u) << "the copy never started: " << banner();
  ASSERT_EQ(::kill(GetParam().whole_group ? -::getpgid(app) : app, GetParam().signal), 0);
  ASSERT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(app); }, std::chrono::seconds(20)))
      << "the app did not end";
  ASSERT_LT(parts_below(home_.skills()), kParts) << "the import ended before the app did";
  session_.reset();

  ASSERT_NO_FATAL_FAILURE(start());
  // Start-up clears what the cut import wrote, wherever it wrote it.
  EXPECT_TRUE(e2e::poll_until(
      [&] { return staging_folders(home_.skills()).empty() && parts_below(home_.skills()) == 0; },
      std::chrono::seconds(10)))
      << parts_below(home_.skills()) << " parts left after start, staging "
      << ::testing::PrintToString(staging_folders(home_.skills()));
  EXPECT_FALSE(fs::exists(placed));
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), Json::array());

  ASSERT_NO_FATAL_FAILURE(import_big_skill());
  expect_toast("Skill 已导入");
  EXPECT_EQ(banner(), "");
  EXPECT_EQ(titles(), (Json{"bigskill"}));
  EXPECT_EQ(e2e::read_text(placed / "SKILL.md"), skill_text);
  EXPECT_EQ(parts_below(placed), kParts);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(placed / "data" / "part-1999.bin", ec), kPartSize) << ec.message();
  EXPECT_TRUE(staging_folders(home_.skills()).empty());
}

INSTANTIATE_TEST_SUITE_P(Quits, SkillImportQuitE2E,
                         ::testing::Values(QuitCase{"CtrlCToTheGroup", SIGINT, true},
                                           QuitCase{"SigtermToTheApp", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SkillRemovalQuitE2E : public CapabilityManagerE2E, public ::testing::WithParamInterface<QuitCase> {};

// A big skill of the user's removed from the page, the app ended midway:
// after a restart the skill is not listed, nothing of it is left to make a
// new import refuse, and importing it again gives it whole.
TEST_P(SkillRemovalQuitE2E, AQuitMidRemovalLeavesNoHalfSkillAndTheSkillImportsAgainAfterARestart) {
  // Many small files: a deletion of a good part of a second.
  constexpr size_t kFolders = 100;
  constexpr size_t kPartsPerFolder = 200;
  constexpr size_t kParts = kFolders * kPartsPerFolder;
  const fs::path source = home_.root() / "sources" / "bigskill";
  const std::string skill_text = skill_md("bigskill", "Big");
  e2e::write_text(source / "SKILL.md", skill_text);
  for (size_t d = 0; d < kFolders; ++d) {
    const fs::path folder = source / "data" / ("set-" + std::to_string(d));
    fs::create_directories(folder);
    for (size_t i = 0; i < kPartsPerFolder; ++i) std::ofstream(folder / ("part-" + std::to_string(i) + ".txt")) << i;
  }
  // The user's own copy, there before the app starts.
  const fs::path placed = home_.skills() / "bigskill";
  fs::create_directories(home_.skills());
  fs::copy(source, placed, fs::copy_options::recursive);
  ASSERT_EQ(parts_below(placed), kParts);

  auto titles = [&] {
    return js("return Array.from(document.querySelectorAll('.skill-card .card-title')).map(e => e.textContent);");
  };
  // The toast of a command that may take a while on a loaded machine.
  auto wait_for_toast = [&](const std::string& text) {
    auto shown = session_->wait_for(
        "const t = document.getElementById('toast'); return !t.hidden && t.textContent === " + Json(text).dump() + ";",
        std::chrono::seconds(60));
    EXPECT_TRUE(shown) << text << ": " << shown.error() << " (banner " << banner() << ")";
  };
  // The skill stands aside, or has lost files wherever it stands: the
  // removal is under way.
  auto removal_started = [&] {
    return !staging_folders(home_.skills()).empty() || parts_below(home_.skills()) < kParts;
  };

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), (Json{"bigskill"}));
  const pid_t app = e2e::app_pid_for(home_.data());
  ASSERT_GT(app, 0);
  ASSERT_NO_FATAL_FAILURE(click_card(".skill-card", "bigskill", "remove-skill"));
  // Cut as soon as the removal has begun.
  ASSERT_TRUE(e2e::poll_until(removal_started, std::chrono::seconds(30))) << "the removal never started: " << banner();
  ASSERT_EQ(::kill(GetParam().whole_group ? -::getpgid(app) : app, GetParam().signal), 0);
  ASSERT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(app); }, std::chrono::seconds(20)))
      << "the app did not end";
  // Not asserted: on a fast machine the removal may finish first, and the
  // rest must hold either way.
  std::cout << "[ removal ] " << parts_below(home_.skills()) << " of " << kParts << " files left at the quit\n";
  EXPECT_FALSE(fs::exists(placed)) << "the skill kept its name after its removal began";
  session_.reset();

  ASSERT_NO_FATAL_FAILURE(start());
  // Start-up clears what the cut removal left.
  EXPECT_TRUE(e2e::poll_until([&] { return names_in(home_.skills()).empty(); }, std::chrono::seconds(30)))
      << parts_below(home_.skills()) << " files left after start: "
      << ::testing::PrintToString(names_in(home_.skills()));
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), Json::array());

  click("#contextAction");
  ASSERT_TRUE(dialog_open("importModal"));
  fill("importPath", source.string());
  click("#importSubmit");
  wait_for_toast("Skill 已导入");
  EXPECT_EQ(banner(), "");
  EXPECT_EQ(titles(), (Json{"bigskill"}));
  EXPECT_EQ(e2e::read_text(placed / "SKILL.md"), skill_text);
  EXPECT_EQ(parts_below(placed), kParts);
  EXPECT_EQ(e2e::read_text(placed / "data" / "set-99" / "part-199.txt"), "199");
  EXPECT_EQ(names_in(home_.skills()), std::vector<std::string>{"bigskill"});
}

INSTANTIATE_TEST_SUITE_P(Quits, SkillRemovalQuitE2E,
                         ::testing::Values(QuitCase{"CtrlCToTheGroup", SIGINT, true},
                                           QuitCase{"SigtermToTheApp", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Removals from the page where deleting meets a full disk, a mount or a file
// that cannot be deleted.
class SkillRemovalE2E : public CapabilityManagerE2E {
 protected:
  Json titles() {
    return js("return Array.from(document.querySelectorAll('.skill-card .card-title')).map(e => e.textContent);");
  }

  // The list as the disk holds it now, through the page's own refresh.
  Json refreshed_titles() {
    click("#refreshButton");
    auto done = session_->wait_for("return document.getElementById('refreshButton').textContent === '↻';",
                                   std::chrono::seconds(10));
    EXPECT_TRUE(done) << done.error();
    return titles();
  }

  void import_from_page(const fs::path& source) {
    click("#contextAction");
    ASSERT_TRUE(dialog_open("importModal"));
    fill("importPath", source.string());
    click("#importSubmit");
    expect_toast("Skill 已导入");
    EXPECT_EQ(banner(), "");
  }

  // A skill folder of SKILL.md and three files.
  void put_skill(const fs::path& folder) {
    const std::string name = folder.filename();
    e2e::write_text(folder / "SKILL.md", skill_md(name, "To go"));
    e2e::write_text(folder / "notes.txt", "notes");
    e2e::write_text(folder / "data" / "a.txt", "a");
    e2e::write_text(folder / "data" / "b.txt", "b");
  }

  // Waits for the banner and gives its text.
  std::string wait_for_banner() {
    auto shown = session_->wait_for("return !document.getElementById('error').hidden;", std::chrono::seconds(20));
    EXPECT_TRUE(shown) << "no banner: " << shown.error();
    return banner();
  }
};

struct FullDisk {
  const char* name;
  const char* options;
  bool inodes;  // filled with files rather than bytes
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class SkillRemovalFullDiskE2E : public SkillRemovalE2E, public ::testing::WithParamInterface<FullDisk> {};

// Deleting is what a user does to free a full disk: the removal takes no
// new file and no new byte.
TEST_P(SkillRemovalFullDiskE2E, ASkillIsRemovedFromAFullDisk) {
  e2e::SmallDisk disk(home_.skills(), GetParam().options);
  if (!disk.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  const fs::path victim = home_.skills() / "victim";
  put_skill(victim);
  e2e::write_text(home_.skills() / "keep" / "SKILL.md", skill_md("keep", "Stays"));
  ASSERT_TRUE(GetParam().inodes ? disk.fill_inodes() : disk.fill());
  // Nothing new fits: not a file, or not a byte in one.
  {
    const fs::path probe = home_.skills() / "probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    const bool fits = fd >= 0 && ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    ASSERT_FALSE(fits) << "the disk is not full";
  }

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), (Json{"keep", "victim"}));
  ASSERT_NO_FATAL_FAILURE(click_card(".skill-card", "victim", "remove-skill"));
  expect_toast("Skill 已删除");
  EXPECT_EQ(banner(), "");
  EXPECT_EQ(titles(), (Json{"keep"}));
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_TRUE(staging_folders(home_.skills()).empty());
  EXPECT_EQ(refreshed_titles(), (Json{"keep"}));
}

INSTANTIATE_TEST_SUITE_P(Disks, SkillRemovalFullDiskE2E,
                         ::testing::Values(FullDisk{"NoFreeBlock", "size=1m,mode=0700", false},
                                           FullDisk{"NoFreeInode", "size=16m,nr_inodes=64,mode=0700", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder of the user's mounted inside a skill keeps its files through the
// removal, and what the user writes there later survives every start,
// import and removal after it.
TEST_F(SkillRemovalE2E, AMountedFolderInASkillIsNeverEmptiedByItsRemovalNorByAnyLaterSweep) {
  testing_support::TestMounts mounts(home_.root());
  const fs::path photos = home_.root() / "photos";
  e2e::write_text(photos / "beach.jpg", "beach");
  const fs::path victim = home_.skills() / "victim";
  put_skill(victim);
  fs::create_directories(victim / "media");
  if (!mounts.bind(photos, victim / "media")) GTEST_SKIP() << "mounting is not permitted here";
  put_skill(home_.skills() / "other");
  const fs::path fresh = home_.root() / "sources" / "fresh";
  e2e::write_text(fresh / "SKILL.md", skill_md("fresh", "New"));
  std::vector<std::string> written = {"beach.jpg"};
  auto photos_kept = [&] {
    auto now = names_in(photos);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, written);
    for (const auto& name : written) EXPECT_NE(e2e::read_text(photos / name), "") << name;
  };
  auto write_photo = [&](const std::string& name) {
    e2e::write_text(photos / name, name);
    written.push_back(name);
    std::sort(written.begin(), written.end());
  };

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), (Json{"other", "victim"}));
  ASSERT_NO_FATAL_FAILURE(click_card(".skill-card", "victim", "remove-skill"));
  const std::string error = wait_for_banner();
  const std::string head = "删除 Skill 失败：删除技能目录 " + victim.string() + " 失败: " + home_.skills().string() + "/" +
                           kRemovalPrefix;
  const std::string tail = "/media: " + std::string("Device or resource busy (os error 16)");
  EXPECT_TRUE(error.starts_with(head) && error.ends_with(tail)) << error;
  EXPECT_EQ(error.size(), head.size() + 16 + tail.size()) << error;
  EXPECT_NE(js("return document.getElementById('toast').textContent;"), "Skill 已删除");
  EXPECT_EQ(refreshed_titles(), (Json{"other"}));
  EXPECT_FALSE(fs::exists(victim));
  photos_kept();

  write_photo("after-removal.jpg");
  session_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  photos_kept();
  EXPECT_EQ(titles(), (Json{"other"}));

  write_photo("after-restart.jpg");
  ASSERT_NO_FATAL_FAILURE(import_from_page(fresh));
  photos_kept();

  write_photo("after-import.jpg");
  ASSERT_NO_FATAL_FAILURE(click_card(".skill-card", "other", "remove-skill"));
  expect_toast("Skill 已删除");
  EXPECT_EQ(banner(), "");
  EXPECT_EQ(titles(), (Json{"fresh"}));
  photos_kept();
  // What stayed of the first removal is the mount point alone, still marked.
  auto left = staging_folders(home_.skills());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  auto inside = names_in(home_.skills() / left[0]);
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{".tavo-remove-mark", "media"}));
}

// A file that cannot be deleted makes the removal answer with its name; the
// skill is listed no more, and once the file can go a later sweep finishes.
TEST_F(SkillRemovalE2E, AFileThatCannotBeDeletedIsNamedAndALaterSweepFinishesTheRemoval) {
  testing_support::TestMounts flags(home_.root());
  const fs::path victim = home_.skills() / "victim";
  put_skill(victim);
  e2e::write_text(victim / "data" / "locked.bin", "locked");
  if (!testing_support::set_immutable(victim / "data" / "locked.bin", true))
    GTEST_SKIP() << "the immutable flag is not permitted here";
  const fs::path fresh = home_.root() / "sources" / "fresh";
  e2e::write_text(fresh / "SKILL.md", skill_md("fresh", "New"));

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  ASSERT_NO_FATAL_FAILURE(click_card(".skill-card", "victim", "remove-skill"));
  const std::string error = wait_for_banner();
  auto left = staging_folders(home_.skills());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  const fs::path staged = home_.skills() / left[0];
  EXPECT_EQ(error, "删除 Skill 失败：删除技能目录 " + victim.string() + " 失败: " +
                       (staged / "data" / "locked.bin").string() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(refreshed_titles(), Json::array());
  EXPECT_FALSE(fs::exists(victim));
  auto inside = names_in(staged);
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{".tavo-remove-mark", "data"})) << "the rest went; the mark stays";

  // A restart's sweep while the file still cannot go keeps it marked.
  session_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_TRUE(fs::exists(staged / ".tavo-remove-mark"));

  ASSERT_TRUE(testing_support::set_immutable(staged / "data" / "locked.bin", false));
  ASSERT_NO_FATAL_FAILURE(import_from_page(fresh));
  EXPECT_EQ(names_in(home_.skills()), std::vector<std::string>{"fresh"});
  EXPECT_EQ(titles(), (Json{"fresh"}));
}

// What a quit between a removal's last two steps leaves, an empty folder of
// a staging name, goes at the next start; one holding anything unmarked is
// the user's.
TEST_F(SkillRemovalE2E, EmptyStagingFoldersGoAtStartAndUnmarkedOnesWithContentStay) {
  const std::vector<std::string> empty = {kRemovalPrefix + "0123456789abcdef",
                                          ".tavo-import-fedcba9876543210"};
  for (const auto& name : empty) fs::create_directories(home_.skills() / name);
  const std::vector<std::string> kept = {kRemovalPrefix + "00000000000000bb",
                                         kRemovalPrefix + "00000000000000BB"};
  e2e::write_text(home_.skills() / kept[0] / "notes.txt", "mine");
  fs::create_directories(home_.skills() / kept[1]);
  e2e::write_text(home_.skills() / "keep" / "SKILL.md", skill_md("keep", "Stays"));

  ASSERT_NO_FATAL_FAILURE(start());
  auto expected = kept;
  expected.push_back("keep");
  std::sort(expected.begin(), expected.end());
  auto now = [&] {
    auto names = names_in(home_.skills());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(e2e::poll_until([&] { return now() == expected; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(now());
  ASSERT_NO_FATAL_FAILURE(open_manager("skills"));
  EXPECT_EQ(titles(), (Json{"keep"}));
  EXPECT_EQ(e2e::read_text(home_.skills() / kept[0] / "notes.txt"), "mine");
}

}  // namespace
