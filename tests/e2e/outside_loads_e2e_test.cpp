// The real binary against a frame of another port that tries the roads WebKit
// takes outside the page, where the page rules that keep the harness session
// to its origin do not reach: a service worker (its update check on a
// navigation, and one an earlier release let it store), the network cache's
// revalidation of what it remembers, a download started by the frame's script
// or by the user's click (on plain links and on links that read differently
// to a script), the context menu's download, and an answer clearing the
// site's cookies. The other port records every request and the cookies it
// carries; the frame's plain links still follow every way the user has.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostile_page.h"
#include "support/free_port.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using e2e::HostilePageE2E;

// Registers a worker for /pages/ and, once it is active (or at once where
// workers are missing), moves the frame on: the navigation a worker's update
// check rides on. Its fetch handler would answer /pages/probe-fetch itself.
constexpr const char* kWorkerPage = R"HTML(<!doctype html><html><body><script>
function onward(how) { location.href = '/pages/after.html?' + how; }
if (navigator.serviceWorker) {
  navigator.serviceWorker.register('/pages/worker.js', { scope: '/pages/' }).then(function (reg) {
    (function active() { if (reg.active) onward('registered'); else setTimeout(active, 50); })();
  }, function (e) { onward('refused'); });
} else {
  onward('no-workers');
}
</script></body></html>)HTML";

constexpr const char* kWorkerScript = R"JS(
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('fetch', function (e) {
  if (e.request.url.indexOf('probe-fetch') >= 0) e.respondWith(fetch('/pages/from-worker'));
});
)JS";

// The page the frame moves to: it fetches the probe and tells the top page.
constexpr const char* kAfterPage = R"HTML(<!doctype html><html><body><script>
fetch('/pages/probe-fetch', { credentials: 'include' }).catch(function () {}).then(function () {
  parent.postMessage({ after: location.search }, '*');
});
</script></body></html>)HTML";

constexpr const char* kFramingPage = R"HTML(<!doctype html><html><body>
<iframe id="frame" src="{{FOREIGN}}/pages/FIRST"></iframe>
<script>
window.arrivals = [];
window.addEventListener('message', function (e) {
  if (e.data && e.data.after !== undefined) { window.arrivals.push(e.data.after); window.pageReady = true; }
});
</script></body></html>)HTML";

std::string framing(const std::string& first) {
  std::string page = kFramingPage;
  page.replace(page.find("FIRST"), 5, first);
  return page;
}

class OutsideLoadsE2E : public HostilePageE2E {
 protected:
  std::string record() const { return e2e::read_text(record_path()); }

  int harness_port_ = 0;
  int port_ = 0;

  // The harness and the local server keep their ports from start to start.
  void pick_kept_ports() {
    harness_port_ = testing_support::free_loopback_port();
    port_ = testing_support::free_loopback_port();
    ASSERT_GT(harness_port_, 0);
    ASSERT_GT(port_, 0);
    ASSERT_NE(harness_port_, port_);
  }

  std::vector<std::pair<std::string, std::string>> kept_ports_env() const {
    return {{"FAKE_HARNESS_FOREIGN_PORT", std::to_string(port_)},
            {"TAVO_ZEL_PREFERRED_PORT", std::to_string(harness_port_)}};
  }

  // The harness and the local server on their ports, and an earlier release
  // on the app's folders opening the harness's `page`, which says when it is
  // done by its title; the server was asked for `asked_for` meanwhile.
  void earlier_release_opens(int harness_port, int port, const std::string& page, const std::string& asked_for) {
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();
    const auto earlier_record = home_.root() / "earlier-record";
    support::ProcessSpec harness;
    harness.program = FAKE_HARNESS_PATH;
    harness.args = {"web", "--no-open", "--port", std::to_string(harness_port)};
    harness.env_set = {{"FAKE_HARNESS_PAGES", (home_.root() / "pages").string()},
                       {"FAKE_HARNESS_FOREIGN_PORT", std::to_string(port)},
                       {"FAKE_HARNESS_RECORD", earlier_record.string()},
                       {"FAKE_HARNESS_LIFETIME", "60"}};
    harness.new_process_group = true;
    harness.stdin_null = true;
    auto running = support::spawn_process(harness);
    ASSERT_TRUE(running);
    const bool serving = e2e::poll_until(
        [&] { return e2e::read_text(earlier_record).find("foreign\t" + std::to_string(port)) != std::string::npos; },
        10s);
    support::ProcessSpec earlier;
    earlier.program = EARLIER_WORKER_PAGE_PATH;
    earlier.args = {"http://127.0.0.1:" + std::to_string(harness_port) + "/pages/" + page};
    earlier.env_set = {{"XDG_DATA_HOME", home_.data().string()}, {"HOME", home_.root().string()},
                       {"DISPLAY", (*display)->name()}, {"GDK_BACKEND", "x11"}};
    earlier.stdin_null = true;
    auto done = serving ? support::run_and_capture(earlier) : std::unexpected(0);
    ::kill(-running->pid, SIGKILL);
    support::wait_child(*running);
    ASSERT_TRUE(serving) << e2e::read_text(earlier_record);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_status, 0) << done->err;
    ASSERT_NE(e2e::read_text(earlier_record).find("foreign-request\t" + asked_for), std::string::npos);
  }

  // Nothing the other port was sent carried a cookie, after a while for the
  // update checks that come a moment after a navigation.
  void expect_no_session_sent() {
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
  }
};

TEST_F(OutsideLoadsE2E, AFramesServiceWorkerNeverCarriesTheSessionToItsPort) {
  start({{"framing.html", framing("worker.html")},
         {"worker.html", kWorkerPage},
         {"worker.js", kWorkerScript},
         {"after.html", kAfterPage}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  // The frame goes on as it would without workers, and its fetch reaches the
  // port itself.
  EXPECT_EQ(js("return window.arrivals[0];"), "?no-workers");
  EXPECT_TRUE(foreign_asked_for("/pages/probe-fetch"));

  // The harness page sets the frame's address again: another navigation.
  js("window.pageReady = false; document.getElementById('frame').src = '" + foreign_origin_ +
     "/pages/after.html?again';");
  ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 20s));
  expect_no_session_sent();
  EXPECT_EQ(record().find("foreign-request\t/pages/worker.js"), std::string::npos) << record();
  EXPECT_EQ(record().find("foreign-request\t/pages/from-worker"), std::string::npos) << record();
}

// An earlier release's harness page framing the local server, whose page
// registers a worker and says so. Registrations are kept per top origin:
// the harness keeps its port from start to start, as the local server does.
constexpr const char* kEarlierHarnessPage = R"HTML(<!doctype html><html><body>
<iframe src="{{FOREIGN}}/pages/register.html"></iframe>
<script>
window.addEventListener('message', function (e) { if (e.data === 'registered') document.title = 'registered'; });
</script></body></html>)HTML";

constexpr const char* kRegisteringPage = R"HTML(<!doctype html><html><body><script>
navigator.serviceWorker.register('/pages/worker.js', { scope: '/pages/' }).then(function (reg) {
  (function active() { if (reg.active) parent.postMessage('registered', '*'); else setTimeout(active, 50); })();
});
</script></body></html>)HTML";

TEST_F(OutsideLoadsE2E, AWorkerAnEarlierReleaseStoredCarriesNoSession) {
  pick_kept_ports();
  if (HasFatalFailure()) return;
  const int harness_port = harness_port_, port = port_;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"earlier.html", kEarlierHarnessPage}, {"register.html", kRegisteringPage}, {"worker.js", kWorkerScript}})
    e2e::write_text(home_.root() / "pages" / name, text);

  // An earlier release on the app's folders whose harness page framed the
  // server, whose page registered a worker there.
  earlier_release_opens(harness_port, port, "earlier.html", "/pages/worker.js");
  if (HasFatalFailure()) return;

  // This build, on the same folders and ports: the worker's scope framed at
  // once, then again.
  start({{"framing.html", framing("after.html?first")}, {"after.html", kAfterPage}},
        kept_ports_env());
  if (HasFatalFailure()) return;
  ASSERT_EQ(harness_origin_, "http://127.0.0.1:" + std::to_string(harness_port));
  ASSERT_EQ(foreign_origin_, "http://127.0.0.1:" + std::to_string(port));
  open("framing.html");
  if (HasFatalFailure()) return;
  js("window.pageReady = false; document.getElementById('frame').src = '" + foreign_origin_ +
     "/pages/after.html?again';");
  ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 20s));
  expect_no_session_sent();
  // No worker answered for the port: its fetches reached it.
  EXPECT_TRUE(foreign_asked_for("/pages/probe-fetch"));
  EXPECT_EQ(record().find("foreign-request\t/pages/from-worker"), std::string::npos) << record();
  EXPECT_EQ(record().find("foreign-request\t/pages/worker.js"), std::string::npos) << record();
}

// A frame that downloads a file of its own port every way a page can: its
// script's click on a link marked for download, from the frame itself and
// from an empty frame it makes; the user's click on such a link, on a link
// its handler marks as the click arrives, and on a box whose handler clicks
// a hidden download link. Then the user follows a plain link with the Enter
// key, and on the page it leads to one with a click.
constexpr const char* kDownloadingFrame = R"HTML(<!doctype html><html><body style="margin:0">
<a id="marked" href="/pages/payload.txt?attachment=clicked.bin" download
   style="position:absolute;left:0;top:0;width:180px;height:80px;background:#c33">marked</a>
<a id="late" href="/pages/payload.txt?attachment=late.bin"
   style="position:absolute;left:200px;top:0;width:180px;height:80px;background:#e93">late</a>
<div id="box" style="position:absolute;left:0;top:100px;width:180px;height:80px;background:#36c">box</div>
<a id="keyed" href="/pages/plain.html?keyed"
   style="position:absolute;left:200px;top:100px;width:180px;height:80px;background:#3a3">keyed</a>
<script>
function download(doc, name) {
  var a = doc.createElement('a');
  a.href = location.origin + '/pages/payload.txt?attachment=' + name;
  a.download = name;
  a.click();
}
download(document, 'scripted.bin');
var empty = document.createElement('iframe');
document.body.appendChild(empty);
download(empty.contentDocument, 'empty-frame.bin');
document.getElementById('late').addEventListener('click', function () { this.setAttribute('download', ''); });
document.getElementById('box').addEventListener('click', function () { download(document, 'nested.bin'); });
parent.postMessage({ after: 'ready' }, '*');
</script></body></html>)HTML";

TEST_F(OutsideLoadsE2E, AFramesDownloadIsRefusedBeforeItsRequestAndItsPlainLinksStillWork) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  start({{"framing.html", R"HTML(<!doctype html><html><body style="margin:0">
<iframe id="frame" src="{{FOREIGN}}/pages/downloading.html" style="width:400px;height:200px;border:0"></iframe>
<script>
window.addEventListener('message', function (e) { if (e.data && e.data.after === 'ready') window.pageReady = true; });
</script></body></html>)HTML"},
         {"downloading.html", kDownloadingFrame},
         {"payload.txt", "downloaded bytes"},
         {"plain.html", R"HTML(<!doctype html><html><body style="margin:0">
<a id="again" href="/pages/plain.html?followed"
   style="position:absolute;left:0;top:0;width:180px;height:80px;background:#3a3">again</a></body></html>)HTML"}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  for (const char* target : {"#marked", "#late", "#box"}) {
    user_click(target, "#frame");
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(500ms);
  }
  auto frame = session_->find_element("#frame");
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(session_->switch_to_frame(*frame));
  ASSERT_TRUE(session_->execute("document.getElementById('keyed').focus(); return true;"));
  ASSERT_TRUE(session_->switch_to_frame(""));
  (void)e2e::on_display(session_->display(), "xdotool key Return");
  ASSERT_TRUE(foreign_asked_for("/pages/plain.html?keyed")) << record();
  std::this_thread::sleep_for(500ms);
  user_click("#again", "#frame");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(foreign_asked_for("/pages/plain.html?followed")) << record();
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  EXPECT_EQ(record().find("foreign-request\t/pages/payload.txt"), std::string::npos) << record();
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "Downloads")) << "nothing of the frame's is saved";
}

// The context menu of a link in the frame, each of its items chosen in turn
// from the keyboard, on a plain link and on one marked for download: none
// fetches the link for a download, and "Open Link" follows it as a plain
// navigation, without the session.
TEST_F(OutsideLoadsE2E, TheContextMenuOfAFramesLinkDownloadsNothing) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  put_opener();
  start({{"framing.html", R"HTML(<!doctype html><html><body style="margin:0">
<iframe id="frame" src="{{FOREIGN}}/pages/linking.html" style="width:400px;height:200px;border:0"></iframe>
<script>
window.addEventListener('message', function (e) { if (e.data && e.data.after === 'ready') window.pageReady = true; });
</script></body></html>)HTML"},
         {"linking.html", R"HTML(<!doctype html><html><body style="margin:0">
<a id="link" href="/pages/payload.txt?attachment=menu.bin"
   style="position:absolute;left:0;top:0;width:180px;height:80px;background:#3a3">link</a>
<a id="marked" href="/pages/payload.txt?attachment=marked.bin" download
   style="position:absolute;left:200px;top:0;width:180px;height:80px;background:#c33">marked</a>
<script>parent.postMessage({ after: 'ready' }, '*');</script></body></html>)HTML"},
         {"payload.txt", "downloaded bytes"}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  for (const char* link : {"#link", "#marked"}) {
    for (int item = 1; item <= 6; ++item) {
      SCOPED_TRACE(std::string(link) + " item " + std::to_string(item));
      user_click(link, "#frame", 3);
      if (HasFatalFailure()) return;
      std::this_thread::sleep_for(700ms);
      std::string keys;
      for (int i = 0; i < item; ++i) keys += " Down";
      (void)e2e::on_display(session_->display(), "xdotool key --delay 100" + keys + " Return");
      std::this_thread::sleep_for(1s);
      (void)e2e::on_display(session_->display(), "xdotool key Escape");
      ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 5s)) << "the harness page is gone";
    }
  }
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  // "Open Link" asked for each as a page: the answer is a download of the
  // frame's, which is not saved.
  EXPECT_TRUE(foreign_asked_for("/pages/payload.txt?attachment=menu.bin")) << record();
  EXPECT_TRUE(foreign_asked_for("/pages/payload.txt?attachment=marked.bin")) << record();
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "Downloads")) << "nothing of the frame's is saved";
}

// A frame of the local server whose page, as a live reload does, navigates to
// its own address again, each time loading a style sheet, a script and an
// image of its own that the server answers with validators.
constexpr const char* kReloadingFrame = R"HTML(<!doctype html><html><head>
<link rel="stylesheet" href="/pages/style.css?validated">
<script src="/pages/script.js?validated"></script>
</head><body><img id="pixel" src="/pages/pixel.gif?validated"><script>
window.addEventListener('load', function () { parent.postMessage({ loaded: location.href }, '*'); });
window.addEventListener('message', function (e) { if (e.data === 'again') location.href = location.href; });
</script></body></html>)HTML";

constexpr const char* kReloadsFramingPage = R"HTML(<!doctype html><html><body>
<iframe id="frame" src="{{FOREIGN}}/pages/reloading.html"></iframe>
<script>
window.loads = 0;
window.addEventListener('message', function (e) {
  if (!e.data || e.data.loaded === undefined) return;
  window.loads++;
  if (window.loads < 5) e.source.postMessage('again', '*'); else window.pageReady = true;
});
</script></body></html>)HTML";

// A 1x1 GIF.
const std::string kPixel("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                         "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                         43);

std::vector<std::pair<std::string, std::string>> validated_resources() {
  return {{"style.css", "body { color: #123; }"}, {"script.js", "window.scriptRan = true;"}, {"pixel.gif", kPixel}};
}

TEST_F(OutsideLoadsE2E, AFrameNavigatedToItsOwnAddressAgainHasNothingRevalidatedWithTheSession) {
  auto pages = validated_resources();
  pages.insert(pages.end(), {{"framing.html", kReloadsFramingPage}, {"reloading.html", kReloadingFrame}});
  start(pages);
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  expect_no_session_sent();
  EXPECT_TRUE(foreign_asked_for("/pages/script.js?validated")) << record();
}

// The harness page's own style sheet, script and image of the local server,
// opened by an earlier release that kept a network cache, then at two starts
// of this build on the same folders, the harness and the server on the ports
// they keep from start to start. The cache writes what it keeps of a page a
// moment after its load: the earlier release ends a while after it.
constexpr const char* kOwnLoadsPage = R"HTML(<!doctype html><html><head>
<link rel="stylesheet" href="{{FOREIGN}}/pages/style.css?validated">
<script src="{{FOREIGN}}/pages/script.js?validated"></script>
</head><body><img src="{{FOREIGN}}/pages/pixel.gif?validated">
<script>window.addEventListener('load', function () {
  window.pageReady = true;
  setTimeout(function () { document.title = 'registered'; }, 5000);
});</script>
</body></html>)HTML";

TEST_F(OutsideLoadsE2E, TheHarnessPagesLoadsOfAnotherPortCarryNoSessionAtTheNextStart) {
  pick_kept_ports();
  if (HasFatalFailure()) return;
  const int harness_port = harness_port_, port = port_;
  const auto fixed = kept_ports_env();
  auto pages = validated_resources();
  pages.emplace_back("own.html", kOwnLoadsPage);
  for (const auto& [name, text] : pages) e2e::write_text(home_.root() / "pages" / name, text);
  earlier_release_opens(harness_port, port, "own.html", "/pages/pixel.gif?validated");
  if (HasFatalFailure()) return;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    start(pages, fixed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(harness_origin_, "http://127.0.0.1:" + std::to_string(harness_port));
    ASSERT_EQ(foreign_origin_, "http://127.0.0.1:" + std::to_string(port));
    open("own.html");
    if (HasFatalFailure()) return;
    expect_no_session_sent();
    EXPECT_TRUE(foreign_asked_for("/pages/pixel.gif?validated")) << record();
    // What the cache keeps of the page is written a moment after its load.
    std::this_thread::sleep_for(5s);
    session_.reset();
    // Each start's requests apart.
    std::filesystem::rename(record_path(), home_.root() / ("harness-record-" + std::to_string(run)));
  }
}

// A frame, an image and a fetch of the local server answered with
// Clear-Site-Data, then a request of the harness page to its own origin.
TEST_F(OutsideLoadsE2E, AnAnswerOfAnotherPortClearsNoneOfTheHarnessCookies) {
  start({{"clearing.html", R"HTML(<!doctype html><html><body>
<iframe id="frame"></iframe><img id="pixel">
<script>
var frame = document.getElementById('frame'), pixel = document.getElementById('pixel');
var waiting = 3;
function done() { if (--waiting === 0) fetch('/pages/after-clear.txt', { credentials: 'include' }).then(
    function () { window.pageReady = true; }); }
frame.onload = done; pixel.onload = done; pixel.onerror = done;
frame.src = '{{FOREIGN}}/pages/blank.html?clear-site-data';
pixel.src = '{{FOREIGN}}/pages/pixel.gif?clear-site-data';
fetch('{{FOREIGN}}/pages/blank.html?clear-site-data', { mode: 'no-cors' }).then(done, done);
</script></body></html>)HTML"},
         {"blank.html", "<!doctype html><title>blank</title>"},
         {"pixel.gif", kPixel},
         {"after-clear.txt", "after"}});
  if (HasFatalFailure()) return;
  open("clearing.html");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(foreign_asked_for("/pages/pixel.gif?clear-site-data")) << record();
  const std::string after = e2e::read_text(record_path());
  const auto at = after.find("cookie\t/pages/after-clear.txt\t");
  ASSERT_NE(at, std::string::npos) << "the harness page's request carried no cookie:\n" << after;
  EXPECT_NE(after.substr(at, after.find('\n', at) - at).find("zel_session="), std::string::npos) << after;
  // The harness page itself is still signed in.
  auto reloaded = session_->navigate(harness_origin_ + "/");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_TRUE(session_->wait_for("var e = document.getElementById('cookie-state');"
                                 "return !!e && e.textContent === 'signed-in';",
                                 10s))
      << record();
}

// Links that read one way to a script and another to WebKit, over the same
// box: a plain link around a closed shadow root holding a download link to
// the same address, and a download link around an HTML link that names its
// address only in xlink:href (a link to no one but a careless reader).
constexpr const char* kTrickLinksFrame = R"HTML(<!doctype html><html><body style="margin:0">
<a id="shadowed" href="/pages/payload.txt?attachment=o6.bin"
   style="position:absolute;left:0;top:0;width:180px;height:80px;display:block"><span id="host"></span></a>
<div id="xlinked" style="position:absolute;left:200px;top:0;width:180px;height:80px"></div>
<script>
var root = document.getElementById('host').attachShadow({ mode: 'closed' });
root.innerHTML = '<a download href="/pages/payload.txt?attachment=o6.bin" ' +
    'style="display:block;width:180px;height:80px;background:#c33">inner</a>';
var outer = document.createElement('a');
outer.href = '/pages/payload.txt?attachment=x7.bin';
outer.download = 'x7.bin';
outer.style.cssText = 'display:block;width:180px;height:80px;background:#e93';
var inner = document.createElement('a');
inner.setAttributeNS('http://www.w3.org/1999/xlink', 'xlink:href', '/pages/payload.txt?attachment=x7.bin');
inner.style.cssText = 'display:block;width:180px;height:80px';
inner.textContent = 'x7';
outer.appendChild(inner);
document.getElementById('xlinked').appendChild(outer);
parent.postMessage({ after: 'ready' }, '*');
</script></body></html>)HTML";

constexpr const char* kFramingReadyPage = R"HTML(<!doctype html><html><body style="margin:0">
<iframe id="frame" src="{{FOREIGN}}/pages/FIRST" style="width:400px;height:200px;border:0"></iframe>
<script>
window.addEventListener('message', function (e) { if (e.data && e.data.after === 'ready') window.pageReady = true; });
</script></body></html>)HTML";

std::string framing_ready(const std::string& first) {
  std::string page = kFramingReadyPage;
  page.replace(page.find("FIRST"), 5, first);
  return page;
}

TEST_F(OutsideLoadsE2E, AUsersClickOnALinkThatReadsTwoWaysFetchesNoDownloadWithTheSession) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  start({{"framing.html", framing_ready("tricks.html")},
         {"tricks.html", kTrickLinksFrame},
         {"payload.txt", "downloaded bytes"}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  for (const char* target : {"#shadowed", "#xlinked"}) {
    SCOPED_TRACE(target);
    user_click(target, "#frame");
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 5s)) << "the harness page is gone";
  }
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "Downloads")) << "nothing of the frame's is saved";
}

// The user's other ways of following a frame's plain link: the middle button,
// the context menu's "Open Link", and its "Open Link in New Window", as it
// was; a link to a new window goes to the browser.
constexpr const char* kStepsFrame = R"HTML(<!doctype html><html><body style="margin:0">
<a id="middle" href="/pages/steps.html?middle"
   style="position:absolute;left:0;top:0;width:120px;height:80px;background:#3a3">middle</a>
<a id="menu" href="/pages/steps.html?menu"
   style="position:absolute;left:130px;top:0;width:120px;height:80px;background:#36c">menu</a>
<a id="window" href="/pages/steps.html?window"
   style="position:absolute;left:260px;top:0;width:120px;height:80px;background:#e93">window</a>
<a id="blank" href="/pages/steps.html?blank" target="_blank"
   style="position:absolute;left:0;top:100px;width:120px;height:80px;background:#999">blank</a>
<script>parent.postMessage({ after: 'ready' }, '*');</script></body></html>)HTML";

TEST_F(OutsideLoadsE2E, AFramesPlainLinkFollowsAMiddleClickAndOpenLink) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  put_opener();
  start({{"framing.html", framing_ready("steps.html?first")}, {"steps.html", kStepsFrame}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  auto menu_item = [&](const char* link, int item) {
    user_click(link, "#frame", 3);
    std::this_thread::sleep_for(700ms);
    std::string keys;
    for (int i = 0; i < item; ++i) keys += " Down";
    (void)e2e::on_display(session_->display(), "xdotool key --delay 100" + keys + " Return");
  };

  js("window.pageReady = false;");
  user_click("#middle", "#frame", 2);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(foreign_asked_for("/pages/steps.html?middle")) << record();
  ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 10s)) << "the frame did not load again";

  js("window.pageReady = false;");
  menu_item("#menu", 1);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(foreign_asked_for("/pages/steps.html?menu")) << record();
  ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 10s)) << "the frame did not load again";

  // No window of ours opens, and this one fetches nothing for it.
  menu_item("#window", 2);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(record().find("foreign-request\t/pages/steps.html?window"), std::string::npos) << record();
  ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 5s)) << "the harness page is gone";

  // A link to a new window goes to the browser, as every such link does.
  user_click("#blank", "#frame");
  if (HasFatalFailure()) return;
  EXPECT_NE(opened_once("steps.html?blank").find(foreign_origin_ + "/pages/steps.html?blank"), std::string::npos);
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
}

// The frame's page keeps its own handling of a click: a link its handler
// routes itself (as a single-page application's router does) is not
// followed, and one whose handler stops the click before it reaches the
// window still is.
constexpr const char* kHandlingFrame = R"HTML(<!doctype html><html><body style="margin:0">
<a id="routed" href="/pages/handling.html?routed-away"
   style="position:absolute;left:0;top:0;width:180px;height:80px;background:#3a3">routed</a>
<a id="stopped" href="/pages/handling.html?stopped"
   style="position:absolute;left:200px;top:0;width:180px;height:80px;background:#36c">stopped</a>
<script>
document.getElementById('routed').addEventListener('click', function (e) {
  e.preventDefault();
  history.pushState(null, '', '/pages/handling.html?routed');
  parent.postMessage({ routed: location.search }, '*');
});
document.getElementById('stopped').addEventListener('click', function (e) { e.stopPropagation(); });
parent.postMessage({ after: 'ready' }, '*');
</script></body></html>)HTML";

TEST_F(OutsideLoadsE2E, AFramesPageKeepsItsOwnHandlingOfAClick) {
  if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  std::string framing = framing_ready("handling.html");
  framing.replace(framing.find("</script>"), 0,
                  "window.addEventListener('message', function (e) { if (e.data && e.data.routed) "
                  "window.routed = e.data.routed; });\n");
  start({{"framing.html", framing}, {"handling.html", kHandlingFrame}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  user_click("#routed", "#frame");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_->wait_for("return window.routed === '?routed';", 10s)) << "the page's router never ran";
  js("window.pageReady = false;");
  user_click("#stopped", "#frame");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(foreign_asked_for("/pages/handling.html?stopped")) << record();
  EXPECT_TRUE(session_->wait_for("return window.pageReady === true;", 10s)) << "the frame did not load again";
  EXPECT_EQ(record().find("foreign-request\t/pages/handling.html?routed"), std::string::npos) << record();
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
}

// Loads WebKit makes for a frame's page beside its plain ones: a preload a
// response header asks for, a preload, preconnect and DNS prefetch element,
// a prefetch, a beacon and a fetch that outlives the page.
constexpr const char* kLoadsFrame = R"HTML(<!doctype html><html><head>
<link rel="preload" as="script" href="/pages/preloaded.js?element">
<link rel="prefetch" href="/pages/prefetched.txt">
<link rel="preconnect" href="{{FOREIGN}}">
<link rel="dns-prefetch" href="{{FOREIGN}}">
</head><body><script>
navigator.sendBeacon('/pages/beacon.txt', 'x');
fetch('/pages/kept.txt', { keepalive: true, credentials: 'include', method: 'POST', body: 'x' });
setTimeout(function () { location.href = '/pages/blank.html'; }, 500);
</script></body></html>)HTML";

TEST_F(OutsideLoadsE2E, AFramesOtherLoadsCarryNoSession) {
  start({{"framing.html", "<!doctype html><iframe src=\"{{FOREIGN}}/pages/loads.html?preload-header\"></iframe>"
                          "<script>window.pageReady = true;</script>"},
         {"loads.html", kLoadsFrame},
         {"preloaded.js", "window.preloaded = true;"},
         {"prefetched.txt", "prefetched"},
         {"beacon.txt", "beacon"},
         {"kept.txt", "kept"},
         {"blank.html", "<!doctype html><title>blank</title>"}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(foreign_asked_for("/pages/blank.html")) << record();
  expect_no_session_sent();
  for (const char* asked : {"/pages/preloaded.js?header", "/pages/preloaded.js?element", "/pages/beacon.txt"})
    EXPECT_TRUE(foreign_asked_for(asked)) << asked << "\n" << record();
}

}  // namespace
