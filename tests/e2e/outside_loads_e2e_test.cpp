// The real binary against a frame of another port that tries the roads WebKit
// takes outside the page, where the page rules that keep the harness session
// to its origin do not reach: a service worker (its update check on a
// navigation, and one an earlier release let it store), a download started
// by the frame's script or by the user's click, and the context menu's
// download. The other port records every request and the cookies it carries.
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
  // The harness and the local server keep their ports from start to start.
  const int harness_port = testing_support::free_loopback_port();
  const int port = testing_support::free_loopback_port();
  ASSERT_GT(harness_port, 0);
  ASSERT_GT(port, 0);
  ASSERT_NE(harness_port, port);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"earlier.html", kEarlierHarnessPage}, {"register.html", kRegisteringPage}, {"worker.js", kWorkerScript}})
    e2e::write_text(home_.root() / "pages" / name, text);

  // The harness and the local server on their ports, and an earlier release
  // on the app's folders whose harness page framed the server, whose page
  // registered a worker there.
  {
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
    earlier.args = {"http://127.0.0.1:" + std::to_string(harness_port) + "/pages/earlier.html"};
    earlier.env_set = {{"XDG_DATA_HOME", home_.data().string()}, {"HOME", home_.root().string()},
                       {"DISPLAY", (*display)->name()}, {"GDK_BACKEND", "x11"}};
    earlier.stdin_null = true;
    auto registered = serving ? support::run_and_capture(earlier) : std::unexpected(0);
    ::kill(-running->pid, SIGKILL);
    support::wait_child(*running);
    ASSERT_TRUE(serving) << e2e::read_text(earlier_record);
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->wait_status, 0) << registered->err;
    ASSERT_NE(e2e::read_text(earlier_record).find("foreign-request\t/pages/worker.js"), std::string::npos);
  }

  // This build, on the same folders and ports: the worker's scope framed at
  // once, then again.
  start({{"framing.html", framing("after.html?first")}, {"after.html", kAfterPage}},
        {{"FAKE_HARNESS_FOREIGN_PORT", std::to_string(port)}, {"TAVO_ZEL_PREFERRED_PORT", std::to_string(harness_port)}});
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
// from the keyboard: none fetches the link for a download.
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
<script>parent.postMessage({ after: 'ready' }, '*');</script></body></html>)HTML"},
         {"payload.txt", "downloaded bytes"}});
  if (HasFatalFailure()) return;
  open("framing.html");
  if (HasFatalFailure()) return;
  for (int item = 1; item <= 6; ++item) {
    SCOPED_TRACE(item);
    user_click("#link", "#frame", 3);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(700ms);
    std::string keys;
    for (int i = 0; i < item; ++i) keys += " Down";
    (void)e2e::on_display(session_->display(), "xdotool key --delay 100" + keys + " Return");
    std::this_thread::sleep_for(1s);
    (void)e2e::on_display(session_->display(), "xdotool key Escape");
    ASSERT_TRUE(session_->wait_for("return window.pageReady === true;", 5s)) << "the harness page is gone";
  }
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  EXPECT_EQ(record().find("foreign-request\t/pages/payload.txt"), std::string::npos) << record();
  EXPECT_EQ(record().find("foreign-cookie"), std::string::npos) << record();
}

}  // namespace
