// The real binary attacked the way a hostile page inside the harness
// interface would: frames of another origin (the harness stand-in serves the
// test's pages on its own origin and on a second loopback one), a top page
// that replaces what the bridge could use, navigations and windows the page
// asks for, and the knowledge page framed by a stranger.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;
namespace fs = std::filesystem;

class HostilePageE2E : public e2e::HarnessPageTest {
 protected:
  // Starts the app with these pages served by the harness stand-in under
  // /pages/ on both origins, and waits for its own page in "main".
  void start(const std::vector<std::pair<std::string, std::string>>& pages) {
    for (const auto& [name, html] : pages) e2e::write_text(home_.root() / "pages" / name, html);
    auto options = home_.options();
    options.env.emplace_back("FAKE_HARNESS_PAGES", (home_.root() / "pages").string());
    options.env.emplace_back("FAKE_HARNESS_RECORD", record_path().string());
    auto s = e2e::Session::start(options);
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
    auto harness = e2e::wait_for_harness_page(*session_);
    ASSERT_TRUE(harness) << harness.error();
    auto url = session_->current_url();
    ASSERT_TRUE(url) << url.error();
    std::smatch origin;
    ASSERT_TRUE(std::regex_search(*url, origin, std::regex(R"(^http://127\.0\.0\.1:[0-9]+)"))) << *url;
    harness_origin_ = origin[0];
    std::smatch foreign;
    std::string record = e2e::read_text(record_path());
    ASSERT_TRUE(std::regex_search(record, foreign, std::regex(R"(\nforeign\t([0-9]+)\n)"))) << record;
    foreign_origin_ = "http://127.0.0.1:" + foreign[1].str();
  }

  fs::path record_path() const { return home_.root() / "harness-record"; }

  // Opens one of the pages in "main" and waits until its script said "ready".
  void open(const std::string& name) {
    auto opened = session_->navigate(harness_origin_ + "/pages/" + name);
    ASSERT_TRUE(opened) << opened.error();
    auto ready = session_->wait_for("return window.pageReady === true;", 20s);
    ASSERT_TRUE(ready) << ready.error();
  }

  // Waits until the foreign origin was asked for this target.
  bool foreign_asked_for(const std::string& target, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (e2e::read_text(record_path()).find("foreign-request\t" + target + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Json js(const std::string& script) {
    auto r = session_->execute(script);
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  std::string harness_origin_;
  std::string foreign_origin_;
};

// Reports to the top page how a frame fared against the handler. The handler
// is tried by name with a made-up key and a request that would import a
// private file; the page's global of the parent too.
constexpr const char* kCallerPage = R"HTML(<!doctype html><html><body><script>
(function () {
  var name = new URLSearchParams(location.search).get('name');
  var out = { frame: name, outcomes: [] };
  function note(label, value) { out.outcomes.push(label + ': ' + value); }
  var request = JSON.stringify({ key: 'abcdefghijklmnopqrst', cmd: 'knowledge_import',
    args: JSON.stringify({ libraryId: 'x', paths: [location.search] }), url: '{{HARNESS}}/' });
  var tries = [];
  try {
    tries.push(Promise.resolve(window.webkit.messageHandlers.tavoInvoke.postMessage(request))
      .then(function (v) { note('handler', 'answered ' + v); }, function (e) { note('handler', 'rejected ' + e.message); }));
  } catch (e) { note('handler', 'unreachable'); }
  note('own global', typeof window.__TAVO__);
  try { note('parent global', typeof parent.__TAVO__); } catch (e) { note('parent global', 'unreachable'); }
  Promise.all(tries).then(function () { parent.postMessage(out, '*'); });
})();
</script></body></html>)HTML";

TEST_F(HostilePageE2E, FramesNeverReachTheHandler) {
  start({{"frames.html", R"HTML(<!doctype html><html><body><script>
window.reports = {};
window.addEventListener('message', function (e) {
  if (e.data && e.data.frame) window.reports[e.data.frame] = e.data.outcomes;
  window.pageReady = Object.keys(window.reports).length === 2;
});
</script>
<iframe src="{{FOREIGN}}/pages/caller.html?name=foreign"></iframe>
<iframe src="{{HARNESS}}/pages/caller.html?name=same-origin"></iframe>
</body></html>)HTML"},
         {"caller.html", kCallerPage}});
  if (HasFatalFailure()) return;
  open("frames.html");
  if (HasFatalFailure()) return;

  Json reports = js("return window.reports;");
  EXPECT_EQ(e2e::plain(reports["foreign"]),
            (nlohmann::json{"handler: unreachable", "own global: undefined", "parent global: unreachable"}));
  // A frame of the harness's own origin may script its parent as the web
  // allows, but has no handler or global of its own.
  EXPECT_EQ(e2e::plain(reports["same-origin"]),
            (nlohmann::json{"handler: unreachable", "own global: undefined", "parent global: object"}));

  // Nothing reached a command; the top page's own calls still do.
  auto libraries = e2e::invoke_from_page(*session_, "knowledge_library_list", Json::object());
  ASSERT_TRUE(libraries) << libraries.error();
  EXPECT_EQ(e2e::plain(*libraries), (nlohmann::json{{"value", nlohmann::json::array()}}));
}

TEST_F(HostilePageE2E, PageThatReplacesWhatTheBridgeCouldUseSeesNoKeyAndIsStillAnswered) {
  // Everything the page replaces records what passes through it while the
  // page's own calls run; the calls' answers are kept too.
  start({{"hostile.html", R"HTML(<!doctype html><html><body><script>
(function () {
  var seen = [];
  var recording = false;
  var join = Array.prototype.join, keys = Object.keys, stringify = JSON.stringify, parse = JSON.parse;
  function record(what, value) {
    if (!recording) return;
    var text;
    try { text = typeof value === 'string' ? value : stringify(value); } catch (e) { text = '?'; }
    seen[seen.length] = what + ' ' + text;
  }
  Object.prototype.toJSON = function () { record('toJSON', join.call(keys(this), ',')); return this; };
  Object.defineProperty(Object.prototype, 'key', {
    configurable: true,
    get: function () { record('key read', ''); return undefined; },
    set: function (v) { record('key written', String(v)); }
  });
  JSON.stringify = function (v, r, s) { var out = stringify(v, r, s); record('stringify', out); return out; };
  JSON.parse = function (t, r) { record('parse', t); return parse(t, r); };
  ['push', 'map', 'forEach', 'join', 'slice', 'splice', 'concat', 'indexOf'].forEach(function (name) {
    var original = Array.prototype[name];
    Array.prototype[name] = function () { record('Array.' + name, join.call(this, ',')); return original.apply(this, arguments); };
  });
  ['addEventListener', 'removeEventListener', 'dispatchEvent'].forEach(function (name) {
    var original = EventTarget.prototype[name];
    EventTarget.prototype[name] = function (a) { record('EventTarget.' + name, String(a && a.type || a)); return original.apply(this, arguments); };
  });
  ['setAttribute', 'getAttribute'].forEach(function (name) {
    var original = Element.prototype[name];
    Element.prototype[name] = function (a, b) { record('Element.' + name, String(a) + '=' + String(b)); return original.apply(this, arguments); };
  });
  var related = Object.getOwnPropertyDescriptor(MouseEvent.prototype, 'relatedTarget').get;
  Object.defineProperty(MouseEvent.prototype, 'relatedTarget', { configurable: true,
    get: function () { var t = related.call(this); record('relatedTarget', String(t && t.tagName)); return t; } });
  var post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (m) { record('port', m); return post.apply(this, arguments); };
  var data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
  Object.defineProperty(MessageEvent.prototype, 'data', { configurable: true,
    get: function () { var d = data.call(this); record('message', d); return d; } });
  window.addEventListener('message', function (e) { record('message listener', e.data); });
  window.onmessage = function (e) { record('onmessage', e.data); };

  recording = true;
  var report = { featureButtons: 3, versionText: 'Tavo Rizo 0.6.3', redundantMarkHidden: true };
  var calls = [window.__TAVO__.invoke('ui_runtime_ready', { report: report }),
               window.__TAVO__.invoke('gateway_status', {}),
               window.__TAVO__.invoke('mcp_list', {})];
  var settled = calls.map(function (p) {
    return p.then(function (v) { return { value: v === undefined ? null : v }; }, function (e) { return { error: String(e) }; });
  });
  Promise.all(settled).then(function (outcomes) {
    recording = false;
    // As text: the driver cannot take objects through this page's toJSON.
    window.outcomes = stringify(outcomes);
    window.seen = stringify(seen);
    window.pageReady = true;
  });
})();
</script></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  open("hostile.html");
  if (HasFatalFailure()) return;

  Json outcomes = Json::parse(js("return window.outcomes;").get<std::string>());
  ASSERT_EQ(outcomes.size(), 3u) << outcomes.dump();
  EXPECT_EQ(e2e::plain(outcomes[0]), (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(outcomes[1]["value"]["signedIn"], false) << outcomes[1].dump();
  EXPECT_EQ(e2e::plain(outcomes[2]), (nlohmann::json{{"error", "Command mcp_list not allowed by ACL"}}));

  // The page saw its own arguments go by (its toJSON runs on them), but
  // nothing with a key, and not even its requests on their way.
  std::string all = js("return window.seen;").get<std::string>();
  EXPECT_NE(all.find("featureButtons"), std::string::npos) << all;  // the hooks did run
  EXPECT_EQ(all.find("key"), std::string::npos) << all;
  EXPECT_EQ(all.find("tavoInvoke"), std::string::npos) << all;
  EXPECT_EQ(all.find("ui_runtime_ready"), std::string::npos) << all;
}

TEST_F(HostilePageE2E, WindowsStayOnTheirPagesAndClickedAddressesGoToTheBrowser) {
  // The stand-in opener records the addresses it is handed.
  home_.put_tool("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n");
  start({{"nav.html", R"HTML(<!doctype html><html><body>
<a id="new-window" href="https://example.com/docs?from=harness" target="_blank">docs</a>
<a id="same-window" href="{{FOREIGN}}/pages/away.html?clicked">away</a>
<a id="local-file" href="file:///etc/passwd" target="_blank">file</a>
<iframe src="{{FOREIGN}}/pages/buster.html"></iframe>
<script>window.pageReady = true;</script>
</body></html>)HTML"},
         {"buster.html", R"HTML(<!doctype html><html><body><script>
window.open('{{FOREIGN}}/pages/away.html?popup');
setTimeout(function () { top.location = '{{FOREIGN}}/pages/away.html?busted'; }, 300);
</script></body></html>)HTML"},
         {"away.html", "<!doctype html><html><body><script>document.title = 'away';</script></body></html>"}});
  if (HasFatalFailure()) return;
  auto handles_before = session_->window_handles();
  ASSERT_TRUE(handles_before) << handles_before.error();
  open("nav.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_->execute("window.stayed = true; return true;"));
  const std::string page = harness_origin_ + "/pages/nav.html";

  // A frame sends the window elsewhere without a click: the request went out,
  // the page never came.
  ASSERT_TRUE(foreign_asked_for("/pages/away.html?busted"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), (Json{page, true}));

  // Clicks: a new window and another page go to the browser; a local file goes nowhere.
  for (const char* link : {"#new-window", "#same-window", "#local-file"}) {
    auto element = session_->find_element(link);
    ASSERT_TRUE(element) << element.error();
    auto clicked = session_->command("POST", "element/" + *element + "/click");
    EXPECT_TRUE(clicked) << link << ": " << clicked.error();
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  std::string opened;
  while (std::chrono::steady_clock::now() < deadline) {
    opened = e2e::read_text(home_.root() / "opened");
    if (opened.find("clicked") != std::string::npos && opened.find("docs") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  opened = e2e::read_text(home_.root() / "opened");
  EXPECT_EQ(opened, "https://example.com/docs?from=harness\n" + foreign_origin_ + "/pages/away.html?clicked\n");
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), (Json{page, true}));
  auto handles_after = session_->window_handles();
  ASSERT_TRUE(handles_after) << handles_after.error();
  EXPECT_EQ(handles_after->size(), handles_before->size());

  // A secondary window keeps its own page too.
  ASSERT_TRUE(e2e::switch_to_page(*session_, e2e::kManagerPage));
  ASSERT_TRUE(session_->execute("window.stayed = true; location.href = arguments[0]; return true;",
                                Json{harness_origin_ + "/"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), (Json{e2e::kManagerPage, true}));
}

TEST_F(HostilePageE2E, KnowledgePageServesOnlyTheHarnessPage) {
  // The harness page frames the knowledge page itself and through a frame of
  // the foreign origin; each framer records the messages it gets, and the
  // foreign one answers with made-up libraries.
  constexpr const char* kRecorder = R"JS(
window.got = [];
window.addEventListener('message', function (e) {
  var m = e.data;
  if (!m || typeof m !== 'object') return;
  window.got.push(m.type + ' ' + m.command);
  if (m.type === 'tavo-work-knowledge-invoke')
    e.source.postMessage({ type: 'tavo-work-knowledge-response', id: m.id, ok: true,
      result: m.command === 'knowledge_library_list' ? [{ id: 'made-up', name: 'made up', sourceCount: 1 }] : null,
      error: '' }, '*');
});
)JS";
  start({{"knowledge.html", std::string(R"HTML(<!doctype html><html><body><script>)HTML") + kRecorder +
                                R"HTML(window.pageReady = true;</script>
<iframe id="direct" src="tavo://localhost/knowledge/index.html?embedded=1"></iframe>
<iframe id="foreign" src="{{FOREIGN}}/pages/stranger.html"></iframe>
</body></html>)HTML"},
         {"stranger.html", std::string(R"HTML(<!doctype html><html><body><script>)HTML") + kRecorder +
                               R"HTML(</script>
<iframe id="knowledge" src="tavo://localhost/knowledge/index.html?embedded=1"></iframe>
<script>
// Made-up answers and account news, unasked, once the page is there.
document.getElementById('knowledge').addEventListener('load', function () {
  var frame = document.getElementById('knowledge').contentWindow;
  frame.postMessage({ type: 'tavo-work-knowledge-account', account: { signedIn: true, user: { email: 'x@y' } } }, '*');
  window.loaded = true;
});
</script></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  open("knowledge.html");
  if (HasFatalFailure()) return;

  // Framed by the harness page, it asks it for its libraries.
  auto asked = session_->wait_for("return window.got.indexOf('tavo-work-knowledge-invoke knowledge_library_list') >= 0;",
                                  20s);
  EXPECT_TRUE(asked) << asked.error();

  auto foreign = session_->find_element("#foreign");
  ASSERT_TRUE(foreign) << foreign.error();
  ASSERT_TRUE(session_->switch_to_frame(*foreign));
  auto loaded = session_->wait_for("return window.loaded === true;", 20s);
  ASSERT_TRUE(loaded) << loaded.error();
  std::this_thread::sleep_for(2s);  // the page asks at once when it serves
  EXPECT_EQ(js("return window.got;"), Json::array());
  auto knowledge = session_->find_element("#knowledge");
  ASSERT_TRUE(knowledge) << knowledge.error();
  ASSERT_TRUE(session_->switch_to_frame(*knowledge));
  EXPECT_EQ(js("return [location.href, document.documentElement.textContent.trim(), document.body === null];"),
            (Json{"tavo://localhost/knowledge/index.html?embedded=1", "", true}));
}

}  // namespace
