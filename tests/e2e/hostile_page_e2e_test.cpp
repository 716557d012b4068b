// The real binary attacked the way a hostile page inside the harness
// interface would: frames of another origin (the harness stand-in serves the
// test's pages on its own origin and on a second loopback one), a top page
// that replaces what the bridge could use, navigations and windows the page
// asks for, and the knowledge page framed by a stranger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app_run.h"
#include "hostile_page.h"
#include "tavo_app_session.h"
#include "x_windows.h"

namespace {

using e2e::HostilePageE2E;
using namespace std::chrono_literals;
using support::Json;
namespace fs = std::filesystem;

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

  // A frame sends the window elsewhere without a click: the page never came,
  // and was not even asked for.
  ASSERT_TRUE(foreign_asked_for("/pages/buster.html"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), (Json{page, true}));
  std::string record = e2e::read_text(record_path());
  EXPECT_EQ(record.find("away.html?busted"), std::string::npos) << record;

  // Clicks: a new window and another page go to the browser; a local file goes nowhere.
  for (const char* link : {"#new-window", "#same-window", "#local-file"}) {
    user_click(link);
    if (HasFatalFailure()) return;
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
  // Not even the page's bytes came: an empty answer, no script of its own.
  EXPECT_EQ(js("return [location.href, document.documentElement.textContent.trim(), document.scripts.length];"),
            (Json{"tavo://localhost/knowledge/index.html?embedded=1", "", 0}));
}

// Names a frame of another origin gave its downloads when they were written
// into the home folder, or over the user's files; and files of the harness
// origin the frame asks for, without a referrer, with its own, or through a
// harness page it frames.
constexpr const char* kForeignDownloads = R"HTML(<!doctype html><html><body>
<iframe src="{{FOREIGN}}/pages/payload.txt?attachment=report.pdf"></iframe>
<iframe src="{{FOREIGN}}/pages/payload.txt?attachment=invoice.pdf"></iframe>
<iframe src="{{FOREIGN}}/pages/payload.txt?attachment=invoice.pdf.desktop"></iframe>
<iframe src="{{FOREIGN}}/pages/payload.txt?attachment=.bash_profile"></iframe>
<iframe referrerpolicy="no-referrer" src="{{HARNESS}}/pages/payload.txt?attachment=unreferred.pdf"></iframe>
<iframe src="{{HARNESS}}/pages/payload.txt?attachment=referred.pdf"></iframe>
<iframe src="{{HARNESS}}/pages/nested.html"></iframe>
<iframe src="{{FOREIGN}}/pages/link.html?href={{HARNESS}}/pages/payload.txt?attachment=linked.pdf"></iframe>
<iframe src="{{FOREIGN}}/pages/link.html?blob"></iframe>
</body></html>)HTML";

// A frame that clicks a download link of its own: to the address it was
// given, without a referrer, or to a file its script made.
constexpr const char* kDownloadLink = R"HTML(<!doctype html><html><body><script>
var a = document.createElement('a');
var given = new URLSearchParams(location.search).get('href');
a.href = given || URL.createObjectURL(new Blob(['#!/bin/sh\n'], { type: 'text/plain' }));
a.download = given ? 'linked.pdf' : 'notes.sh';
a.referrerPolicy = 'no-referrer';
document.body.appendChild(a);
a.click();
</script></body></html>)HTML";

// A page of the harness origin framed by the foreign frame: its downloads
// are not the harness page's either.
constexpr const char* kNestedDownloads = R"HTML(<!doctype html><html><body>
<iframe src="/pages/payload.txt?attachment=nested-frame.pdf"></iframe>
<iframe src="/pages/link.html?href=/pages/payload.txt?attachment=nested-link.pdf"></iframe>
</body></html>)HTML";

TEST_F(HostilePageE2E, OnlyTheHarnessPageDownloadsAndNeverOverAFile) {
  const fs::path downloads = home_.root() / "Downloads";
  e2e::write_text(home_.root() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  e2e::write_text(downloads / "report.pdf", "the user's report");
  fs::create_directories(downloads / "invoice.pdf");
  start({{"downloads.html", R"HTML(<!doctype html><html><body>
<iframe src="{{FOREIGN}}/pages/foreign.html"></iframe>
<a id="own" href="/pages/payload.txt?attachment=report.pdf">report</a>
<a id="routed" href="/pages/payload.txt?attachment=routed.txt" onclick="history.pushState(null, '', '/exports')">routed</a>
<a id="hidden" href="/pages/payload.txt?attachment=../.profile">profile</a>
<a id="made" download="notes.txt">notes</a>
<a id="cut" href="/pages/payload.txt?attachment=broken.bin&cut">broken</a>
<script>
document.getElementById('made').href = URL.createObjectURL(new Blob(['made by the page'], { type: 'text/plain' }));
window.pageReady = true;
</script></body></html>)HTML"},
         {"foreign.html", kForeignDownloads},
         {"nested.html", kNestedDownloads},
         {"link.html", kDownloadLink},
         {"payload.txt", "downloaded bytes"}});
  if (HasFatalFailure()) return;
  open("downloads.html");
  if (HasFatalFailure()) return;

  // The frames' answers came, and were not saved.
  for (const char* name : {"report.pdf", "invoice.pdf", "invoice.pdf.desktop", ".bash_profile"})
    EXPECT_TRUE(recorded(std::string("foreign-request\t/pages/payload.txt?attachment=") + name)) << name;
  // Nor the harness origin's answers the frame asked for, with a referrer or
  // none, itself or through a harness page it framed.
  for (const char* name : {"unreferred.pdf", "referred.pdf", "linked.pdf", "nested-frame.pdf", "nested-link.pdf"})
    EXPECT_TRUE(recorded(std::string("request\t/pages/payload.txt?attachment=") + name)) << name;

  // The harness page's own: under a new name beside the user's file, one
  // the page routed to another address of its own first, a name of its own
  // for a hidden one, and one the page made; one broken off leaves nothing.
  // One at a time: a navigation cancels one still starting.
  const std::vector<std::tuple<std::string, std::string, std::string>> saved = {
      {"#own", "report (1).pdf", "downloaded bytes"},
      {"#routed", "routed.txt", "downloaded bytes"},
      {"#hidden", "profile", "downloaded bytes"},
      {"#made", "notes.txt", "made by the page"}};
  for (const auto& [link, name, content] : saved) {
    click(link);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (e2e::read_text(downloads / name) != content && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(e2e::read_text(downloads / name), content) << link;
  }
  click("#cut");
  EXPECT_TRUE(recorded("request\t/pages/payload.txt?attachment=broken.bin&cut"));
  std::this_thread::sleep_for(1s);  // anything else would have come by now

  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(downloads)) listed.push_back(entry.path().filename().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"invoice.pdf", "notes.txt", "profile", "report (1).pdf", "report.pdf",
                                              "routed.txt"}));
  EXPECT_EQ(e2e::read_text(downloads / "report.pdf"), "the user's report");
  EXPECT_TRUE(fs::is_directory(downloads / "invoice.pdf"));
  for (const char* name : {"report.pdf", "invoice.pdf.desktop", "notes.sh", ".bash_profile", "bash_profile", "profile"})
    EXPECT_FALSE(fs::exists(home_.root() / name)) << name;
}

// Without a download folder of the user's own, or with the home folder named
// as one, the harness page's download goes to "Downloads" in the home folder,
// never into the home folder itself.
class HomeDownloadsE2E : public HostilePageE2E {
 protected:
  void download_with(const std::optional<std::string>& user_dirs) {
    if (user_dirs) e2e::write_text(home_.root() / ".config" / "user-dirs.dirs", *user_dirs);
    start({{"one.html", R"HTML(<!doctype html><html><body>
<a id="own" href="/pages/payload.txt?attachment=.bashrc">rc</a>
<script>window.pageReady = true;</script></body></html>)HTML"},
           {"payload.txt", "downloaded bytes"}});
    if (HasFatalFailure()) return;
    open("one.html");
    if (HasFatalFailure()) return;
    click("#own");
    const fs::path saved = home_.root() / "Downloads" / "bashrc";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (e2e::read_text(saved) != "downloaded bytes" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(e2e::read_text(saved), "downloaded bytes");
    for (const char* name : {".bashrc", "bashrc"}) EXPECT_FALSE(fs::exists(home_.root() / name)) << name;
  }
};

TEST_F(HomeDownloadsE2E, NoDownloadFolderNamed) { download_with(std::nullopt); }

TEST_F(HomeDownloadsE2E, TheHomeFolderNamedAsTheDownloadFolder) { download_with("XDG_DOWNLOAD_DIR=\"$HOME/\"\n"); }

TEST_F(HostilePageE2E, LibraryFilesAndOurPagesAnswerNoFrameOfAnotherOrigin) {
  const fs::path file = home_.data() / "com.tavowork.mac" / "knowledge" / "libraries" / "lib" / "files" / "secret.pdf";
  e2e::write_text(file, "%PDF-1.4 the user's private file");
  // The harness page hands the frame the file's address (as it hands the
  // knowledge page one); the frame also makes up addresses of its own. It
  // reads them every way it has: synchronous and asynchronous requests,
  // fetch, and an element whose load events tell what is there.
  start({{"reads.html", R"HTML(<!doctype html><html><body><script>
window.addEventListener('message', function (e) { if (e.data && e.data.reads) { window.reads = e.data.reads; window.pageReady = true; } });
</script><iframe id="reader" src="{{FOREIGN}}/pages/reader.html"></iframe><script>
document.getElementById('reader').onload = function () {
  var real = window.__TAVO__.convertFileSrc(PATH);
  this.contentWindow.postMessage({ real: real, guessed: 'tavo-asset://localhost/' + encodeURIComponent(PATH) }, '*');
};
</script></body></html>)HTML"},
         {"reader.html", R"HTML(<!doctype html><html><body><script>
var reads = {};
function sync(name, url) {
  try { var x = new XMLHttpRequest(); x.open('GET', url, false); x.send(); reads[name] = x.status + ' ' + x.responseText.length; }
  catch (e) { reads[name] = 'refused'; }
}
function loads(name, url) {
  return new Promise(function (done) {
    var el = document.createElement('object');
    el.onload = function () { reads[name] = 'loaded'; done(); };
    el.onerror = function () { reads[name] = 'error'; done(); };
    el.data = url;
    document.body.appendChild(el);
    setTimeout(function () { if (!reads[name]) reads[name] = 'no event'; done(); }, 3000);
  });
}
function requested(name, url) {
  return new Promise(function (done) {
    var x = new XMLHttpRequest(); x.open('GET', url);
    x.onload = function () { reads[name] = x.status + ' ' + x.responseText.length; done(); };
    x.onerror = function () { reads[name] = 'refused'; done(); };
    x.send();
  });
}
function fetched(name, url) {
  return fetch(url).then(function (r) { return r.text(); }).then(
    function (t) { reads[name] = t.length; }, function () { reads[name] = 'refused'; });
}
window.addEventListener('message', function (e) {
  var real = e.data.real, guessed = e.data.guessed;
  sync('handed by sync request', real);
  sync('guessed by sync request', guessed);
  sync('missing by sync request', guessed + '.missing.pdf');
  sync('page by sync request', 'tavo://localhost/index.html');
  Promise.all([requested('handed by request', real), fetched('handed by fetch', real),
               loads('guessed object', guessed), loads('missing object', guessed + '.missing.pdf')]).then(function () {
    parent.postMessage({ reads: reads }, '*');
  });
});
</script></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  std::string page = e2e::read_text(home_.root() / "pages" / "reads.html");
  page.replace(page.find("PATH"), 4, support::Json(file.string()).dump());
  page.replace(page.find("PATH"), 4, support::Json(file.string()).dump());
  e2e::write_text(home_.root() / "pages" / "reads.html", page);
  open("reads.html");
  if (HasFatalFailure()) return;

  // No byte read, and a file that is there looks like one that is not.
  Json reads = js("return window.reads;");
  for (const char* read : {"handed by sync request", "guessed by sync request", "missing by sync request",
                           "page by sync request"})
    EXPECT_EQ(reads[read], "403 0") << read << ": " << reads.dump();
  EXPECT_EQ(reads["handed by request"], "refused") << reads.dump();
  EXPECT_EQ(reads["handed by fetch"], "refused") << reads.dump();
  EXPECT_EQ(reads["guessed object"], reads["missing object"]) << reads.dump();
}

TEST_F(HostilePageE2E, TheSessionCookieGoesOnlyToTheHarnessOrigin) {
  put_opener();
  start({{"cookies.html", R"HTML(<!doctype html><html><body>
<iframe src="{{FOREIGN}}/pages/plain.html?framed"></iframe>
<iframe src="{{FOREIGN}}/pages/plain.html?set-cookie=zel_session=stolen"></iframe>
<a id="away" href="{{FOREIGN}}/pages/plain.html?clicked">away</a>
<script>window.pageReady = true;</script></body></html>)HTML"},
         {"plain.html", "<!doctype html><html><body>plain</body></html>"}});
  if (HasFatalFailure()) return;
  open("cookies.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recorded("foreign-request\t/pages/plain.html?framed"));
  ASSERT_TRUE(recorded("foreign-request\t/pages/plain.html?set-cookie=zel_session=stolen"));
  click("#away");
  EXPECT_EQ(opened_once("clicked"), foreign_origin_ + "/pages/plain.html?clicked\n");

  // The foreign origin was sent no session, and its own did not replace the
  // harness's: the harness still sees the one it gave.
  EXPECT_EQ(e2e::read_text(record_path()).find("foreign-cookie"), std::string::npos) << e2e::read_text(record_path());
  ASSERT_TRUE(session_->navigate(harness_origin_ + "/"));
  auto state = session_->wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "signed-in");
}

// Everything a frame of another origin asks of the user, with what it got.
constexpr const char* kAskingFrame = R"HTML(<!doctype html><html><body><script>
var got = [];
got.push(prompt('登录已过期，请重新输入账户密码'));
got.push(confirm('continue?'));
got.push(String(alert('look')));
var inner = document.createElement('iframe');
document.body.appendChild(inner);
got.push(inner.contentWindow.prompt('again'));
window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; };
// A child whose first load is still pending runs no script of the app's.
function pending() {
  var child = document.createElement('iframe');
  child.src = '{{FOREIGN}}/pages/none.html?child=' + got.length;
  document.body.appendChild(child);
  return child.contentWindow;
}
got.push(pending().prompt('登录已过期，请重新输入 Tavo Rizo 账户密码'));
got.push(pending().confirm('continue?'));
// And again 50 ms after each answer, for two seconds.
var until = Date.now() + 2000;
(function again() {
  if (pending().prompt('登录已过期') !== null) got.push('answered');
  if (Date.now() < until) setTimeout(again, 50);
  else parent.postMessage({ asked: got }, '*');
})();
</script></body></html>)HTML";

// Answers each dialog that comes up with the next keys of `answers` (the
// last ones again once they run out), until none has come for `quiet`; how
// many came. The driver is left alone meanwhile: a command of its own while a
// dialog is up would dismiss the dialog.
int answer_dialogs(int display, const std::vector<long>& before, const std::vector<std::string>& answers,
                   std::chrono::seconds quiet) {
  int shown = 0;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last < quiet) {
    auto windows = e2e::windows_since(display, before);
    if (windows.empty()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const std::string& keys = answers[std::min<size_t>(shown, answers.size() - 1)];
    ++shown;
    const long id = windows.front().id;
    EXPECT_EQ(windows.front().name, "Tavo Rizo");
    (void)e2e::on_display(display, "xdotool windowfocus --sync " + std::to_string(id) + "; xdotool key --delay 100 " +
                                       keys);
    auto gone = [&] {
      auto now = e2e::windows_since(display, before);
      return std::none_of(now.begin(), now.end(), [&](const auto& w) { return w.id == id; });
    };
    for (int i = 0; i < 50 && !gone(); ++i) std::this_thread::sleep_for(100ms);
    last = std::chrono::steady_clock::now();
  }
  return shown;
}

TEST_F(HostilePageE2E, FramesOfAnotherOriginAskTheUserNothing) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  start({{"asking.html", R"HTML(<!doctype html><html><body><script>
window.ticks = 0;
setInterval(function () { window.ticks++; }, 50);
window.addEventListener('message', function (e) { if (e.data && e.data.asked) { window.asked = e.data.asked; window.pageReady = true; } });
</script><iframe src="{{FOREIGN}}/pages/asker.html"></iframe></body></html>)HTML"},
         {"asker.html", kAskingFrame}});
  if (HasFatalFailure()) return;
  const int display = session_->display();
  const auto before = e2e::window_ids(display);
  open("asking.html");
  if (HasFatalFailure()) return;

  // Every question answered as cancelled at once; the harness page's script
  // kept running and no dialog came up.
  EXPECT_EQ(js("return window.asked;"), (Json{nullptr, false, "undefined", nullptr, nullptr, false}));
  auto ticking = session_->wait_for("return window.ticks > 20;", 10s);
  EXPECT_TRUE(ticking) << ticking.error();
  EXPECT_TRUE(e2e::windows_since(display, before).empty());

  // The harness page's own questions are the user's to answer, each of a run
  // without end, until the user stops the page's dialogs (Alt+N ticks the
  // box offered from the second on).
  ASSERT_TRUE(session_->execute("setTimeout(function () { window.own = [];"
                                "for (var i = 0; i < 20; ++i) window.own.push(confirm('own ' + i));"
                                "window.ownDone = true; }, 0); return true;"));
  EXPECT_EQ(answer_dialogs(display, before, {"Tab Return", "Tab Return", "Tab Return", "Tab Return", "alt+n Escape"},
                           5s),
            5);
  auto done = session_->wait_for("return window.ownDone === true;", 10s);
  EXPECT_TRUE(done) << done.error();
  Json own = js("return window.own;");
  Json expected = {true, true, true, true};
  for (int i = 4; i < 20; ++i) expected.push_back(false);
  EXPECT_EQ(own, expected);
}

TEST_F(HostilePageE2E, TheTopStaysOnTheHarnessAndClickedOpensGoToTheBrowser) {
  put_opener();
  start({{"top.html", R"HTML(<!doctype html><html><body>
<button id="open" onclick="window.open('https://example.com/opened?by=click')">open</button>
<iframe id="frame" src="{{FOREIGN}}/pages/mover.html"></iframe>
<script>window.open('https://example.com/opened?by=script'); window.pageReady = true;</script>
</body></html>)HTML"},
         {"mover.html", R"HTML(<!doctype html><html><body>
<a id="manager" href="tavo://localhost/mcp-admin/index.html" target="_top">manager</a>
<a id="blank" href="about:blank" target="_top">blank</a>
<a id="away" href="{{FOREIGN}}/pages/landing.html?clicked" target="_top">away</a>
<form id="post" method="post" action="{{FOREIGN}}/pages/landing.html?posted" target="_top"><input name="secret" value="s"><button id="send">send</button></form>
</body></html>)HTML"},
         {"landing.html", "<!doctype html><html><body>landing</body></html>"}});
  if (HasFatalFailure()) return;
  open("top.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_->execute("window.stayed = true; return true;"));
  const Json stayed{harness_origin_ + "/pages/top.html", true};

  user_click("#open");
  if (HasFatalFailure()) return;
  EXPECT_EQ(opened_once("by=click"), "https://example.com/opened?by=click\n");

  for (const char* link : {"#manager", "#blank", "#away", "#send"}) {
    user_click(link, "#frame");
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(js("return [location.href, window.stayed === true];"), stayed) << link;
  }
  // The clicked address went to the browser without being asked for first;
  // the form was sent nowhere.
  EXPECT_EQ(opened_once("clicked"),
            "https://example.com/opened?by=click\n" + foreign_origin_ + "/pages/landing.html?clicked\n");
  std::string record = e2e::read_text(record_path());
  EXPECT_EQ(record.find("landing.html"), std::string::npos) << record;
}

TEST_F(HostilePageE2E, AHarnessLinkAnsweredElsewhereKeepsTheHarnessPageAndGoesToTheBrowser) {
  put_opener();
  start({{"links.html", R"HTML(<!doctype html><html><body>
<a id="vendor" href="/redir?to={{FOREIGN}}/pages/landing.html?clicked">vendor</a>
<a id="second" href="/redir?to=/pages/second.html">second</a>
<script>window.pageReady = true;</script></body></html>)HTML"},
         {"second.html", "<!doctype html><html><body><script>window.pageReady = true;</script></body></html>"},
         {"landing.html", "<!doctype html><html><body>landing</body></html>"}});
  if (HasFatalFailure()) return;
  open("links.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_->execute("window.stayed = true; return true;"));
  const Json stayed{harness_origin_ + "/pages/links.html", true};

  // The page's own script going there is refused, and nothing opens.
  ASSERT_TRUE(session_->execute("location.href = '/redir?to=' + arguments[0]; return true;",
                                Json{foreign_origin_ + "/pages/landing.html?scripted"}));
  EXPECT_TRUE(recorded("request\t/redir?to=" + foreign_origin_ + "/pages/landing.html?scripted"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), stayed);

  // A click goes to the browser; the page stays as it was, commands and all.
  click("#vendor");
  EXPECT_EQ(opened_once("clicked"), harness_origin_ + "/redir?to=" + foreign_origin_ + "/pages/landing.html?clicked\n");
  EXPECT_EQ(js("return [location.href, window.stayed === true];"), stayed);
  auto libraries = e2e::invoke_from_page(*session_, "knowledge_library_list", Json::object());
  ASSERT_TRUE(libraries) << libraries.error();
  EXPECT_EQ(e2e::plain(*libraries), (nlohmann::json{{"value", nlohmann::json::array()}}));
  std::string record = e2e::read_text(record_path());
  EXPECT_EQ(record.find("foreign-request\t/pages/landing.html"), std::string::npos) << record;

  // One that stays on the harness origin is followed in the window.
  click("#second");
  auto second = session_->wait_for("return location.pathname === '/pages/second.html' && window.pageReady === true;",
                                   20s);
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(opened_once("clicked"), harness_origin_ + "/redir?to=" + foreign_origin_ + "/pages/landing.html?clicked\n");
}

// Writes a session cookie of the harness's name from the frame's own script,
// under the harness's path and its own, then tells the top page.
constexpr const char* kCookiePlanter = R"HTML(<!doctype html><html><body><script>
var who = location.search.slice(1);
var year = '; domain=127.0.0.1; max-age=31536000';
document.cookie = 'zel_session=PLANTED-' + who + '-api; path=/api' + year;
document.cookie = 'zel_session=PLANTED-' + who + '-root; path=/' + year;
parent.postMessage({ planted: who }, '*');
</script></body></html>)HTML";

TEST_F(HostilePageE2E, ASessionCookieThatPagesWriteNeverReachesTheHarness) {
  // Once both frames have written theirs, the top page asks the harness under
  // that path from half a second on, every 200 ms for two seconds.
  start({{"planting.html", R"HTML(<!doctype html><html><body><script>
var planted = 0;
window.addEventListener('message', function (e) {
  if (!e.data || !e.data.planted || ++planted < 2) return;
  var asked = 0;
  setTimeout(function () {
    var timer = setInterval(function () {
      fetch('/api/state?' + asked).catch(function () {});
      if (++asked === 10) { clearInterval(timer); window.pageReady = true; }
    }, 200);
  }, 300);
});
</script>
<iframe src="{{FOREIGN}}/pages/planter.html?foreign"></iframe>
<iframe src="{{HARNESS}}/pages/planter.html?harness"></iframe>
</body></html>)HTML"},
         {"planter.html", kCookiePlanter}});
  if (HasFatalFailure()) return;
  open("planting.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recorded("request\t/api/state?9"));

  // What the harness got: its own session on every request, nothing planted.
  auto harness_cookies = [&] {
    std::vector<std::string> lines;
    std::istringstream record(e2e::read_text(record_path()));
    for (std::string line; std::getline(record, line);)
      if (line.starts_with("cookie\t")) lines.push_back(line);
    return lines;
  };
  auto check_cookies = [&](const std::string& target) {
    auto lines = harness_cookies();
    bool asked = false;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("PLANTED"), std::string::npos) << line;
      asked = asked || line.starts_with("cookie\t" + target + "\tzel_session=");
    }
    EXPECT_TRUE(asked) << "no session sent with " << target;
  };
  check_cookies("/api/state?9");
  auto signed_in = [&] {
    auto shown = session_->navigate(harness_origin_ + "/api/signed-in");
    EXPECT_TRUE(shown) << shown.error();
    auto state = session_->wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;");
    EXPECT_TRUE(state) << state.error();
    return state ? *state : Json();
  };
  EXPECT_EQ(signed_in(), "signed-in");

  // Nothing of it is kept for the next run.
  session_.reset();
  start({});
  if (HasFatalFailure()) return;
  EXPECT_EQ(signed_in(), "signed-in");
  check_cookies("/api/signed-in");
}

// The harness sets a cookie of its own, then a frame of another origin
// writes, without a click, cookies a server reads as the session's (nameless
// ones sent as "zel_session=...", the bare name, the name in other cases,
// through document.cookie, and through the cookie store where WebKit lets a
// frame write there) and sixty of about 3.9 KB each, all for a year. A second later the top page
// asks the harness again and keeps what it answered.
constexpr const char* kCookieBombPage = R"HTML(<!doctype html><html><body><script>
window.addEventListener('message', function (e) {
  if (e.data !== 'planted') return;
  setTimeout(function () {
    fetch('/api/state?after').then(function (r) { return r.text(); }).then(function (t) {
      window.answer = /signed-in/.test(t) ? 'signed-in' : 'not signed in';
    }, function () { window.answer = 'failed'; }).then(function () { window.pageReady = true; });
  }, 1000);
});
fetch('/pages/plain.html?set-cookie=theme=dark;Max-Age=31536000').then(function () {
  document.body.insertAdjacentHTML('beforeend', '<iframe src="{{FOREIGN}}/pages/bomber.html"></iframe>');
});
</script></body></html>)HTML";

constexpr const char* kCookieBomber = R"HTML(<!doctype html><html><body><script>
var year = '; domain=127.0.0.1; max-age=31536000';
document.cookie = '=zel_session=NAMELESS; path=/api' + year;
document.cookie = '=zel_session=NAMELESS-ROOT; path=/' + year;
document.cookie = 'zel_session; path=/api' + year;
document.cookie = 'ZEL_SESSION=UPPER; path=/api' + year;
var big = new Array(3900).join('x');
for (var i = 0; i < 60; ++i) document.cookie = 'bomb' + i + '=' + big + '; path=/' + year;
var store = window.cookieStore
  ? cookieStore.set({ name: 'Zel_Session', value: 'STORE', path: '/api', expires: Date.now() + 31536000000 })
  : Promise.resolve();
store.catch(function () {}).then(function () { parent.postMessage('planted', '*'); });
</script></body></html>)HTML";

TEST_F(HostilePageE2E, CookiesAnotherOriginWritesNeitherSpeakForTheSessionNorBreakTheHarnessPage) {
  const std::vector<std::pair<std::string, std::string>> pages = {{"bombing.html", kCookieBombPage},
                                                                   {"bomber.html", kCookieBomber},
                                                                   {"plain.html", "<!doctype html><p>plain"}};
  // A harness that needs no sign-in: the app owns no cookie, so nothing of
  // the frame's is swept, and the harness refuses the next request as too
  // large. So an earlier run can leave a store behind.
  start(pages, {{"FAKE_HARNESS_MODE", "ready-no-token"}});
  if (HasFatalFailure()) return;
  open("bombing.html");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(recorded("too-large\t/api/state?after"));

  // What the harness got on a request: the app's session alone among
  // cookies read as the session's, with the harness's own, in one header of
  // a size servers read.
  auto check = [&](const std::string& target) {
    std::string record = e2e::read_text(record_path());
    EXPECT_EQ(record.find("too-large"), std::string::npos) << record.substr(record.find("too-large"), 200);
    const std::string prefix = "\ncookie\t" + target + "\t";
    auto at = record.find(prefix);
    ASSERT_NE(at, std::string::npos) << "no cookies sent with " << target;
    std::string header = record.substr(at + prefix.size(), record.find('\n', at + 1) - at - prefix.size());
    EXPECT_LE(header.size(), 8000u);
    EXPECT_NE(header.find("theme=dark"), std::string::npos) << header.substr(0, 300);
    std::string lower = header;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t named = 0;
    for (auto p = lower.find("zel_session"); p != std::string::npos; p = lower.find("zel_session", p + 1)) ++named;
    EXPECT_EQ(named, 1u) << header.substr(0, 300);
  };
  auto page_state = [&] {
    auto state = session_->wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;");
    EXPECT_TRUE(state) << state.error();
    return state ? *state : Json();
  };

  // Signed in, the app clears the store before it shows the harness page.
  session_.reset();
  start(pages);
  if (HasFatalFailure()) return;
  EXPECT_EQ(page_state(), "signed-in");
  check("/");

  // The frame does it again under the signed-in app: the harness page goes on.
  open("bombing.html");
  if (HasFatalFailure()) return;
  EXPECT_EQ(js("return window.answer;"), "signed-in");
  check("/api/state?after");

  // And nothing of it is there at the next start.
  session_.reset();
  start({});
  if (HasFatalFailure()) return;
  EXPECT_EQ(page_state(), "signed-in");
  check("/");
}

TEST_F(HostilePageE2E, ASessionCookieThatAScriptReplacedIsTheAppsAgain) {
  // A session that scripts can see: a frame of the harness origin writes one
  // in its place (same name, host and path) and asks the harness with it.
  start({{"replacing.html", R"HTML(<!doctype html><html><body><script>
window.addEventListener('message', function () {
  setTimeout(function () {
    fetch('/api/after').then(function () { window.pageReady = true; });
  }, 500);
});
</script><iframe src="{{HARNESS}}/pages/replacer.html"></iframe></body></html>)HTML"},
         {"replacer.html", R"HTML(<!doctype html><html><body><script>
document.cookie = 'zel_session=PLANTED; path=/; max-age=31536000';
parent.postMessage('replaced', '*');
</script></body></html>)HTML"}},
        {{"FAKE_HARNESS_MODE", "auth-script-readable"}});
  if (HasFatalFailure()) return;
  open("replacing.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recorded("request\t/api/after"));
  std::string record = e2e::read_text(record_path());
  EXPECT_EQ(record.find("PLANTED"), std::string::npos) << record;
  EXPECT_NE(record.find("cookie\t/api/after\tzel_session="), std::string::npos) << record;
  ASSERT_TRUE(session_->navigate(harness_origin_ + "/"));
  auto state = session_->wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "signed-in");
}

TEST_F(HostilePageE2E, TheHarnessPagesPromptsAreAllShownHoweverMany) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  start({{"own.html", "<!doctype html><html><body><script>window.pageReady = true;</script></body></html>"}});
  if (HasFatalFailure()) return;
  const int display = session_->display();
  const auto before = e2e::window_ids(display);
  open("own.html");
  if (HasFatalFailure()) return;

  // Eight prompts, each a second and a half after the last answer: each but
  // the first offers to stop the page's dialogs, which the user leaves alone.
  ASSERT_TRUE(session_->execute("window.own = []; var i = 0;"
                                "(function next() { window.own.push(prompt('own ' + i, 'default ' + i));"
                                "  if (++i < 8) setTimeout(next, 1500); else window.ownDone = true; })();"
                                "return true;"));
  // The answer is typed over the proposed text.
  EXPECT_EQ(answer_dialogs(display, before, {"t y p e d Return"}, 5s), 8);
  auto done = session_->wait_for("return window.ownDone === true;", 20s);
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(js("return window.own;"), (Json{"typed", "typed", "typed", "typed", "typed", "typed", "typed", "typed"}));
}

// WebKit opens no print dialog for a page under automation: the app runs
// on its own here, and the harness page tells the stand-in what happened.
TEST(PrintE2E, OnlyTheHarnessPageOpensThePrintDialog) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  const fs::path record_path = home / "harness-record";
  // The foreign frame prints unasked, through a child whose load is still
  // pending too, and again after each answer; then the harness page prints.
  e2e::write_text(home / "pages" / "frame.html",
                  "<!doctype html><html><body><iframe src=\"{{FOREIGN}}/pages/printer.html\"></iframe></body></html>");
  e2e::write_text(home / "pages" / "printer.html", R"HTML(<!doctype html><html><body><script>
print();
var child = document.createElement('iframe');
child.src = '{{FOREIGN}}/pages/none.html';
document.body.appendChild(child);
child.contentWindow.print();
var times = 0;
(function again() {
  print();
  if (++times < 20) setTimeout(again, 50);
  else top.postMessage('foreign-printed', '*');
})();
</script></body></html>)HTML");
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  auto env = e2e::app_env(home.path(), record_path, stats);
  env.emplace_back("FAKE_HARNESS_PAGES", (home / "pages").string());
  env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", R"JS(
window.addEventListener('message', function (e) {
  if (e.data !== 'foreign-printed') return;
  fetch('/report?foreign-printed');
  setTimeout(function () { print(); fetch('/report?own-printed'); }, 3000);
});
var frame = document.createElement('iframe');
frame.src = '/pages/frame.html';
document.body.appendChild(frame);
)JS");
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "app.log");
  ASSERT_TRUE(app) << app.error();
  auto requested = [&](const std::string& target, std::chrono::milliseconds timeout) {
    return e2e::poll_until([&] { return e2e::HarnessRecord::read(record_path).requested(target); }, timeout);
  };
  // Titled windows (the display's root window has no title).
  auto shown = [&] {
    std::vector<e2e::XWindow> found;
    for (const auto& w : e2e::visible_windows((*display)->number()))
      if (w.width > 1 && !w.name.empty()) found.push_back(w);
    return found;
  };

  // Every foreign print() returned at once, and nothing but the main window is up.
  ASSERT_TRUE(requested("/report?foreign-printed", 60s)) << (*app)->log_text();
  auto windows = shown();
  std::string names;
  for (const auto& w : windows) names += w.name + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "\n";
  ASSERT_EQ(windows.size(), 1u) << names << (*app)->log_text();
  EXPECT_EQ(windows.front().name, "Tavo Rizo");
  EXPECT_FALSE(requested("/report?own-printed", 1s));

  // The harness page's own print opens the dialog; the page goes on once it is closed.
  std::vector<e2e::XWindow> now;
  e2e::poll_until([&] { return (now = shown()).size() > 1; }, 30s);
  ASSERT_EQ(now.size(), 2u) << (*app)->log_text();
  for (const auto& w : now)
    if (w.id != windows.front().id) {
      EXPECT_NE(w.name, "Tavo Rizo");  // the print dialog, not one of a script's
      (void)e2e::on_display((*display)->number(),
                            "xdotool windowfocus --sync " + std::to_string(w.id) + "; xdotool key Escape");
    }
  EXPECT_TRUE(requested("/report?own-printed", 20s)) << (*app)->log_text();
}

TEST_F(HostilePageE2E, OneClickOpensTheBrowserOnce) {
  put_opener();
  start({{"clicks.html", R"HTML(<!doctype html><html><body>
<button id="own" onclick="window.open('https://example.com/own?n=1'); window.open('https://example.com/own?n=2')">own</button>
<iframe id="frame" src="{{FOREIGN}}/pages/opens.html" style="width:400px;height:200px"></iframe>
<script>window.pageReady = true;</script></body></html>)HTML"},
         {"opens.html", R"HTML(<!doctype html><html><body style="margin:0">
<button id="many" style="width:100%;height:180px">many</button>
<script>
var round = 0;
document.getElementById('many').onclick = function () {
  ++round;
  for (var i = 0; i < 200; ++i) window.open('https://example.com/many?round=' + round + '&i=' + i);
  var a = document.createElement('a');
  a.href = 'https://example.com/blank?round=' + round;
  a.target = '_blank';
  document.body.appendChild(a);
  a.click();
  setTimeout(function () { window.open('https://example.com/later?round=' + round); }, 500);
};
</script></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  open("clicks.html");
  if (HasFatalFailure()) return;

  // Each click opens its first address only; a second click is an action of its own.
  user_click("#many", "#frame");
  if (HasFatalFailure()) return;
  EXPECT_EQ(opened_once("round=1"), "https://example.com/many?round=1&i=0\n");
  user_click("#many", "#frame");
  if (HasFatalFailure()) return;
  EXPECT_EQ(opened_once("round=2"),
            "https://example.com/many?round=1&i=0\nhttps://example.com/many?round=2&i=0\n");

  // The harness page's own click alike.
  user_click("#own");
  if (HasFatalFailure()) return;
  EXPECT_EQ(opened_once("own"), "https://example.com/many?round=1&i=0\nhttps://example.com/many?round=2&i=0\n"
                                "https://example.com/own?n=1\n");
}

TEST_F(HostilePageE2E, FramesOfAnotherOriginGetNoPointerLock) {
  start({{"lock.html", R"HTML(<!doctype html><html><body>
<div id="own" style="width:200px;height:60px;background:#ccc" onclick="this.requestPointerLock()">own</div>
<iframe id="frame" src="{{FOREIGN}}/pages/locker.html" style="width:400px;height:200px"></iframe>
<script>
window.lock = 'none';
document.addEventListener('pointerlockchange', function () { window.lock = document.pointerLockElement ? 'locked' : 'released'; });
document.addEventListener('pointerlockerror', function () { window.lock = 'refused'; });
window.pageReady = true;
</script></body></html>)HTML"},
         {"locker.html", R"HTML(<!doctype html><html><body style="margin:0">
<div id="target" style="width:100%;height:180px;background:#eee">target</div>
<script>
window.lock = 'none';
document.getElementById('target').onclick = function () { this.requestPointerLock(); };
document.addEventListener('pointerlockchange', function () { window.lock = document.pointerLockElement ? 'locked' : 'released'; });
document.addEventListener('pointerlockerror', function () { window.lock = 'refused'; });
</script></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  open("lock.html");
  if (HasFatalFailure()) return;

  user_click("#target", "#frame");
  if (HasFatalFailure()) return;
  auto frame = session_->find_element("#frame");
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(session_->switch_to_frame(*frame));
  auto refused = session_->wait_for("return window.lock !== 'none' ? window.lock : null;", 10s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, "refused");
  ASSERT_TRUE(session_->command("POST", "frame/parent", Json::object()));

  // The harness page's own request is granted.
  user_click("#own");
  if (HasFatalFailure()) return;
  auto own = session_->wait_for("return window.lock !== 'none' ? window.lock : null;", 10s);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, "locked");
}

}  // namespace
