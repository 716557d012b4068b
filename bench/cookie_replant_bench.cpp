// How often the harness page's requests carry a session cookie a frame of
// another origin keeps writing, before the real one. The real binary shows a
// harness page (the fake harness) that frames a page of a second loopback
// origin; that frame writes a cookie reading as the session's name under
// /api every few milliseconds, while the harness page asks /api/probe every
// 10 ms, 500 times. Counts, per way of writing the cookie, the probes whose
// first zel_session was the planted one. Runs under Xvfb without WebDriver.
// Usage: bench_cookie_replant [interval ms ...] (default 4 and 50)
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The first value a server reads as zel_session in a Cookie header (one
// that reads names in any case too).
std::string session_value(std::string_view header) {
  while (!header.empty()) {
    std::string_view pair = header.substr(0, header.find(';'));
    header.remove_prefix(std::min(header.size(), pair.size() + 1));
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    std::string name(pair.substr(0, std::min<size_t>(pair.size(), 12)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "zel_session=") return std::string(pair.substr(12));
  }
  return "";
}

struct Share {
  int probes = 0, planted = 0, real = 0, none = 0;
};

Share run(const std::string& cookie, int every_ms) {
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record = home / "harness-record";
  testing_support::write_text(home / "pages" / "top.html", R"HTML(<!doctype html><html><body>
<iframe src="{{FOREIGN}}/pages/replant.html"></iframe>
<script>
window.addEventListener('message', function (e) {
  if (e.data !== 'planting') return;
  var i = 0;
  var timer = setInterval(function () {
    fetch('/api/probe?' + i).catch(function () {});
    if (++i === 500) { clearInterval(timer); setTimeout(function () { fetch('/report?done'); }, 1000); }
  }, 10);
});
</script></body></html>)HTML");
  testing_support::write_text(home / "pages" / "replant.html",
                  "<!doctype html><html><body><script>\nfunction plant() { document.cookie = " +
                      support::Json(cookie).dump() + "; }\nplant();\nsetInterval(plant, " +
                      std::to_string(every_ms) + ");\nparent.postMessage('planting', '*');\n</script></body></html>");
  auto display = e2e::VirtualDisplay::start();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    std::exit(1);
  }
  auto env = e2e::app_env(home.path(), record, stats);
  env.emplace_back("FAKE_HARNESS_PAGES", (home / "pages").string());
  env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", "location.replace('/pages/top.html');");
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "app.log");
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    std::exit(1);
  }
  if (!e2e::poll_until([&] { return e2e::HarnessRecord::read(record).requested("/report?done"); }, 90s)) {
    std::fprintf(stderr, "the page never finished\n%s\n", (*app)->log_text().c_str());
    std::exit(1);
  }
  Share share;
  std::istringstream lines(e2e::read_text(record));
  std::vector<std::string> with_cookies;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("request\t/api/probe?")) ++share.probes;
    if (!line.starts_with("cookie\t/api/probe?")) continue;
    std::string value = session_value(line.substr(line.find('\t', 7) + 1));
    if (value.starts_with("PLANTED")) ++share.planted;
    else if (!value.empty()) ++share.real;
  }
  share.none = share.probes - share.planted - share.real;
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = e2e::missing_tools(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::vector<int> intervals;
  for (int i = 1; i < argc; ++i) intervals.push_back(std::atoi(argv[i]));
  if (intervals.empty()) intervals = {4, 50};
  const std::string tail = "; path=/api; domain=127.0.0.1; max-age=600";
  const std::pair<const char*, std::string> ways[] = {{"named", "zel_session=PLANTED" + tail},
                                                      {"nameless", "=zel_session=PLANTED" + tail},
                                                      {"upper case", "ZEL_SESSION=PLANTED" + tail}};
  for (int every : intervals)
    for (const auto& [what, cookie] : ways) {
      Share s = run(cookie, every);
      std::printf("%-10s every %3d ms: %3d probes, planted first %3d (%.1f %%), real %3d, no session %d\n", what,
                  every, s.probes, s.planted, s.probes ? 100.0 * s.planted / s.probes : 0.0, s.real, s.none);
      std::fflush(stdout);
    }
  return 0;
}
