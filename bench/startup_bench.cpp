// The real binary beside a bare GTK 3 + WebKitGTK program (bench_bare_webkit),
// both under Xvfb + WebKitWebDriver, run alternately:
//   start:  from requesting the process to the start page's load event;
//   invoke: one page-to-host round trip. For the binary, a granted command
//           (ui_runtime_ready) from the harness page of the fake harness; for
//           the bare program, its echo handler. After a warm-up, calls are
//           timed in batches of 10 (the page clock is coarse); the median and
//           p99 are over the batches' per-call times.
// Prints each program's medians and the binary's ratios to the bare program.
// Usage: bench_startup [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_run.h"
#include "e2e_support.h"
#include "percentile.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Warm-up, then 100 batches of 10 calls; per-call milliseconds per batch.
const char* kTimedCalls = R"JS(
  const done = arguments[0];
  const call = %CALL%;
  (async () => {
    for (let i = 0; i < 50; ++i) await call();
    const out = [];
    for (let b = 0; b < 100; ++b) {
      const t = performance.now();
      for (let i = 0; i < 10; ++i) await call();
      out.push((performance.now() - t) / 10);
    }
    done(out);
  })().catch(e => done(String(e)));
)JS";

std::string timed_calls(const std::string& call) {
  std::string script = kTimedCalls;
  script.replace(script.find("%CALL%"), 6, call);
  return script;
}

struct Samples {
  std::vector<double> starts;
  std::vector<double> calls;
};

support::Result<double> start_page_load_ms(e2e::Session& s) {
  auto loaded = s.wait_for(
      "const n = performance.getEntriesByType('navigation')[0];"
      "return n && n.loadEventEnd > 0 && performance.timeOrigin + n.loadEventEnd;",
      20s);
  if (!loaded) return support::fail(loaded.error());
  double requested = std::chrono::duration<double, std::milli>(s.session_requested_at().time_since_epoch()).count();
  return loaded->get<double>() - requested;
}

support::Status add_calls(e2e::Session& s, const std::string& call, Samples& into) {
  auto times = s.execute_async(timed_calls(call));
  if (!times) return support::fail(times.error());
  if (!times->is_array()) return support::fail("calls failed: " + times->dump());
  for (const auto& t : *times) into.calls.push_back(t.get<double>());
  return {};
}

// The binary: start-up with no harness (the start page stays), then the
// round trips from the fake harness's page in a second session.
support::Status run_app(Samples& into) {
  {
    testing_support::TempDir home;
    e2e::SessionOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"ZEL_BIN", "/nonexistent/zel"}};
    auto session = e2e::Session::start(options);
    if (!session) return support::fail(session.error());
    auto ms = start_page_load_ms(**session);
    if (!ms) return support::fail(ms.error());
    into.starts.push_back(*ms);
  }
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  e2e::SessionOptions options;
  options.env = e2e::app_env(home.path(), home / "harness-record", stats);
  auto session = e2e::Session::start(options);
  if (!session) return support::fail(session.error());
  auto& s = **session;
  auto harness = s.wait_for("var e = document.getElementById('cookie-state'); return e && e.textContent;", 30s);
  if (!harness) return support::fail("no harness page: " + harness.error());
  return add_calls(s,
                   "() => window.__TAVO__.invoke('ui_runtime_ready', {report: {featureButtons: 3, "
                   "versionText: 'Tavo Rizo 0.6.3', redundantMarkHidden: true}})",
                   into);
}

support::Status run_bare(Samples& into) {
  e2e::SessionOptions options;
  options.binary = std::filesystem::path(TAVO_BENCH_BARE_WEBKIT);
  options.args = {"--automation", TAVO_BENCH_START_PAGE};
  auto session = e2e::Session::start(options);
  if (!session) return support::fail(session.error());
  auto ms = start_page_load_ms(**session);
  if (!ms) return support::fail(ms.error());
  into.starts.push_back(*ms);
  return add_calls(**session, "() => window.webkit.messageHandlers.bench.postMessage('{}')", into);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = e2e::missing_tools(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  Samples app, bare;
  for (int i = 0; i < runs; ++i) {
    if (auto r = run_bare(bare); !r) {
      std::fprintf(stderr, "bare run %d: %s\n", i + 1, r.error().c_str());
      return 1;
    }
    if (auto r = run_app(app); !r) {
      std::fprintf(stderr, "app run %d: %s\n", i + 1, r.error().c_str());
      return 1;
    }
    std::printf("run %d: start %.0f ms (bare %.0f ms)\n", i + 1, app.starts.back(), bare.starts.back());
  }
  auto line = [](const char* name, const Samples& s) {
    std::printf("%-10s start median %.0f ms | call median %.3f ms, p99 %.3f ms\n", name, percentile(s.starts, 0.5),
                percentile(s.calls, 0.5), percentile(s.calls, 0.99));
  };
  line("tavo-rizo", app);
  line("bare", bare);
  // Each round's own ratio too: on a shared machine the load moves between rounds more than within one.
  std::vector<double> rounds;
  for (size_t i = 0; i < app.starts.size() && i < bare.starts.size(); ++i) rounds.push_back(app.starts[i] / bare.starts[i]);
  std::printf("rounds     start ratio median %.2fx, from %.2fx to %.2fx\n", percentile(rounds, 0.5),
              *std::min_element(rounds.begin(), rounds.end()), *std::max_element(rounds.begin(), rounds.end()));
  std::printf("ratios     start %.2fx | call median %.2fx, p99 %.2fx\n",
              percentile(app.starts, 0.5) / percentile(bare.starts, 0.5),
              percentile(app.calls, 0.5) / percentile(bare.calls, 0.5),
              percentile(app.calls, 0.99) / percentile(bare.calls, 0.99));
  return 0;
}
