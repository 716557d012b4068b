// The real binary's sign-in callback while other local programs, with no
// secret, flood it with heads of a form post to its path whose body never
// comes (the head_flooder fixture: each process opens a connection a
// millisecond and holds up to 300, six seconds each). For each kind of head
// (ten thousand tiny lines; ninety long lines, which the callback admits):
// the program's resident memory before the flood, its peak over the flood,
// and two seconds after it; the time the login page's preflight and post
// take at the end of the flood. The app keeps the descriptor limit it raises
// itself (16,384) unless one is given.
// Runs under Xvfb with WebKitWebDriver and the fake harness, as the
// end-to-end tests do.
// Usage: bench_callback_flood [flooders, default 2] [seconds of flood, default 10]
//                             [soft descriptor limit for the app, 0: its own] [app binary]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_run.h"
#include "loopback_servers.h"
#include "support/fake_account_service.h"
#include "support/head_flooders.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

double mib(long kib) { return static_cast<double>(kib) / 1024; }

struct Run {
  long before_kib = 0, peak_kib = 0, after_kib = 0;
  int descriptors_peak = 0;
  double sign_in_ms = 0;
  bool signed_in = false;
};

// One sign-in flooded with one kind of head; an error text when the app
// could not be driven.
support::Result<Run> flooded_sign_in(const std::string& binary, const std::string& kind, int flooders,
                                     std::chrono::seconds flood_for, rlim_t app_limit) {
  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  auto opened = home.root() / "opened-url";
  home.put_tool("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() + ".part\"\nmv \"" +
                                opened.string() + ".part\" \"" + opened.string() + "\"\n");
  auto options = home.options();
  options.binary = binary;
  options.env.emplace_back("TAVO_ACCOUNT_ORIGIN", service.origin());
  auto session = e2e::Session::start(options);
  if (!session) return support::fail(session.error());
  auto& s = **session;
  TRY(e2e::wait_for_harness_page(s));
  pid_t app = -1;
  for (pid_t pid : testing_support::processes_running(std::filesystem::canonical(binary)))
    if (testing_support::environment_holds(pid, "XDG_DATA_HOME=" + home.data().string())) app = pid;
  if (app <= 0) return support::fail("the app's process was not found");
  if (app_limit) {
    rlimit limit{};
    ::prlimit(app, RLIMIT_NOFILE, nullptr, &limit);
    limit.rlim_cur = std::min(app_limit, limit.rlim_max);
    if (::prlimit(app, RLIMIT_NOFILE, &limit, nullptr) != 0) return support::fail("the app's limit was not set");
  }

  auto login = TRY(e2e::invoke_from_page(s, "account_login", Json::object()));
  std::string url;
  if (!e2e::poll_until([&] { return !(url = e2e::read_text(opened)).empty(); }, 10s))
    return support::fail("the sign-in opened nothing: " + login.dump());
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(.*/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                                           R"(%2Ftavo-work-auth&state=([0-9a-f]{64}))")))
    return support::fail("no callback address in " + url);
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));

  Run run;
  std::this_thread::sleep_for(1s);
  run.before_kib = e2e::resident_kib(app);
  {
    testing_support::HeadFlooders flood(HEAD_FLOODER_PATH, port, flooders, "/tavo-work-auth", kind);
    for (auto until = std::chrono::steady_clock::now() + flood_for; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      run.peak_kib = std::max(run.peak_kib, e2e::resident_kib(app));
      run.descriptors_peak = std::max(run.descriptors_peak, e2e::open_descriptors(app));
    }
    // The login page's callback, at the end of the flood.
    std::string body = Json{{"state", m[2].str()},
                            {"accessToken", "access-token-from-the-service"},
                            {"refreshToken", "refresh-token-from-the-service"},
                            {"user", {{"id", "u-1"}, {"email", "ada@example.com"}, {"name", "Ada"}, {"avatarUrl", nullptr}}}}
                           .dump();
    auto started = std::chrono::steady_clock::now();
    const bool preflight =
        e2e::status_after(port, fmt::format("OPTIONS /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                            "Access-Control-Request-Method: POST\r\n\r\n",
                                            service.origin()),
                          60s) == "HTTP/1.1 204 No Content";
    run.signed_in = preflight && e2e::status_after(port,
                                                   fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                               "Content-Type: application/json\r\n"
                                                               "Content-Length: {}\r\n\r\n{}",
                                                               service.origin(), body.size(), body),
                                                   60s) == "HTTP/1.1 200 OK";
    run.sign_in_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    run.peak_kib = std::max(run.peak_kib, e2e::resident_kib(app));
  }
  std::this_thread::sleep_for(2500ms);  // an idle server gives freed memory back after two seconds
  run.after_kib = e2e::resident_kib(app);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int flooders = argc > 1 ? std::atoi(argv[1]) : 2;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  const rlim_t app_limit = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  const std::string binary = argc > 4 ? argv[4] : e2e::app_binary().string();
  if (auto why = e2e::missing_tools(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // Room for the flooders' connections; the app inherits it, then raises its own.
  e2e::raise_descriptor_limit(20000);
  std::printf("%s; %d flooders for %lld s; the app's descriptor limit: %s\n", binary.c_str(), flooders,
              static_cast<long long>(seconds.count()), app_limit ? std::to_string(app_limit).c_str() : "its own");
  int failures = 0;
  for (const char* kind : {"tiny", "long"}) {
    auto run = flooded_sign_in(binary, kind, flooders, seconds, app_limit);
    if (!run) {
      std::fprintf(stderr, "%s: %s\n", kind, run.error().c_str());
      ++failures;
      continue;
    }
    std::printf("%-4s lines: resident %7.1f MiB before, %7.1f MiB peak (+%.1f), %7.1f MiB after; "
                "descriptors peak %5d; sign-in %s in %.0f ms\n",
                kind, mib(run->before_kib), mib(run->peak_kib), mib(run->peak_kib - run->before_kib),
                mib(run->after_kib), run->descriptors_peak, run->signed_in ? "done" : "FAILED", run->sign_in_ms);
    if (!run->signed_in) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
