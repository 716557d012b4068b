// Medians over several runs of the real binary under Xvfb + WebKitWebDriver:
//   start: from requesting the process to the start page's load event;
//   invoke: one page-to-host round trip of a refused command (mean of 200 per run).
// Usage: bench_startup [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = e2e::missing_tools(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> starts, invokes;
  for (int i = 0; i < runs; ++i) {
    testing_support::TempDir home;
    e2e::SessionOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                   {"ZEL_BIN", "/nonexistent/zel"}};
    auto session = e2e::Session::start(options);
    if (!session) {
      std::fprintf(stderr, "run %d: %s\n", i + 1, session.error().c_str());
      return 1;
    }
    auto& s = **session;
    auto loaded = s.wait_for(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return n && n.loadEventEnd > 0 && performance.timeOrigin + n.loadEventEnd;",
        std::chrono::milliseconds(20000));
    if (!loaded) {
      std::fprintf(stderr, "run %d: %s\n", i + 1, loaded.error().c_str());
      return 1;
    }
    double requested =
        std::chrono::duration<double, std::milli>(s.session_requested_at().time_since_epoch()).count();
    starts.push_back(loaded->get<double>() - requested);

    auto trips = s.execute_async(R"JS(
      const done = arguments[0];
      (async () => {
        // The page clock is coarse (1 ms): time 200 calls in a row.
        const t = performance.now();
        for (let i = 0; i < 200; ++i)
          await window.__TAVO__.invoke('bench_no_such_command', {}).catch(() => {});
        done((performance.now() - t) / 200);
      })();
    )JS");
    if (!trips) {
      std::fprintf(stderr, "run %d: %s\n", i + 1, trips.error().c_str());
      return 1;
    }
    invokes.push_back(trips->get<double>());
    std::printf("run %d: start %.0f ms (session created in %.0f ms), invoke %.2f ms\n", i + 1, starts.back(),
                s.session_create_ms(), invokes.back());
  }
  std::printf("median over %d runs: start to start-page load %.0f ms; invoke round trip %.2f ms\n", runs,
              median(starts), median(invokes));
  return 0;
}
