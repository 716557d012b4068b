// The real binary's gateway bridge and knowledge MCP server answering keyed
// requests while silent peers hold connections: per server, N that connect
// and send nothing and N that send half a request head (default 1000 each,
// 2000 per server, held against both servers at once). Measures the round
// trip of a keyed request (a keyed GET on the bridge, answered by its routes;
// a ping to the MCP server), median and p99 over 200 one after another, on
// the idle servers and under the flood, and the program's own threads,
// descriptors and resident memory before, under and after the flood.
// Runs under Xvfb with the fake harness, as the end-to-end tests do.
// Usage: bench_loopback_flood [connections per kind and server]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_run.h"
#include "e2e_support.h"
#include "loopback_servers.h"
#include "percentile.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Milliseconds per round trip of 200 requests, one after another; a request
// not answered with `status` counts as a failure.
std::vector<double> round_trips(uint16_t port, const std::string& request, const std::string& status, int& failures) {
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto started = std::chrono::steady_clock::now();
    std::string got = e2e::status_after(port, request, 5s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (got != status) ++failures;
  }
  return ms;
}

struct Holdings {
  int threads, descriptors;
  long rss_kib;
};

Holdings holdings(pid_t pid) {
  return {e2e::thread_count(pid), e2e::open_descriptors(pid), e2e::resident_kib(pid)};
}

void print_holdings(const char* when, const Holdings& h) {
  std::printf("%-14s threads %4d  descriptors %5d  resident %7.1f MiB\n", when, h.threads, h.descriptors,
              static_cast<double>(h.rss_kib) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t each = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  if (auto why = e2e::missing_tools(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const rlim_t limit = e2e::raise_descriptor_limit(8 * each + 4096);
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record = home / "harness-record";
  auto display = e2e::VirtualDisplay::start();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), e2e::app_env(home.path(), record, stats),
                                   home / "app.log");
  if (!app || !e2e::poll_until([&] { return e2e::HarnessRecord::read(record).page_loaded(); }, 60s)) {
    std::fprintf(stderr, "the app did not start\n");
    return 1;
  }
  const pid_t pid = (*app)->pid();
  auto servers = e2e::find_loopback_servers(pid, home / "zel");
  if (!servers) {
    std::fprintf(stderr, "%s\n", servers.error().c_str());
    return 1;
  }
  std::string key;
  for (const auto& line : e2e::HarnessRecord::read(record).env)
    if (line.starts_with("TAVO_GATEWAY_LOCAL_API_KEY=")) key = line.substr(line.find('=') + 1);

  struct Target {
    e2e::LoopbackServer server;
    std::string request, status;
  };
  std::vector<Target> targets;
  for (const auto& s : *servers) {
    if (s.name == "bridge")
      targets.push_back({s,
                         fmt::format("GET /gateway/00000000000000000000000000000000/v1/models HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                     key),
                         "HTTP/1.1 404 Not Found"});
    if (s.name == "knowledge") {
      std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
      targets.push_back({s,
                         fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     s.path, body.size(), body),
                         "HTTP/1.1 200 OK"});
    }
  }

  std::printf("descriptor limit %lu; %zu idle and %zu half-sent connections per server\n",
              static_cast<unsigned long>(limit), each, each);
  std::vector<std::vector<double>> idle_ms(targets.size());
  int failures = 0;
  for (size_t i = 0; i < targets.size(); ++i)
    idle_ms[i] = round_trips(targets[i].server.port, targets[i].request, targets[i].status, failures);
  std::this_thread::sleep_for(1s);
  print_holdings("before", holdings(pid));

  std::vector<int> flood;
  auto started = std::chrono::steady_clock::now();
  for (const auto& t : targets) {
    for (size_t i = 0; i < each; ++i) {
      if (int fd = testing_support::connect_loopback(t.server.port); fd >= 0) flood.push_back(fd);
      if (int fd = testing_support::connect_loopback(t.server.port); fd >= 0) {
        ::send(fd, "POST /x HTTP/1.1\r\n", 18, MSG_NOSIGNAL);
        flood.push_back(fd);
      }
    }
  }
  std::printf("%zu connections opened in %.0f ms\n", flood.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  std::this_thread::sleep_for(1s);
  print_holdings("under flood", holdings(pid));
  std::vector<std::vector<double>> flood_ms(targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    flood_ms[i] = round_trips(targets[i].server.port, targets[i].request, targets[i].status, failures);
  print_holdings("still flooded", holdings(pid));
  for (int fd : flood) ::close(fd);
  std::this_thread::sleep_for(12s);  // spare serving threads end after ten idle seconds
  print_holdings("after", holdings(pid));

  for (size_t i = 0; i < targets.size(); ++i) {
    std::printf("%-9s keyed round trip, idle: median %.3f ms p99 %.3f ms; flooded: median %.3f ms p99 %.3f ms\n",
                targets[i].server.name.c_str(), percentile(idle_ms[i], 0.5), percentile(idle_ms[i], 0.99),
                percentile(flood_ms[i], 0.5), percentile(flood_ms[i], 0.99));
  }
  if (failures) std::printf("%d requests not answered as expected\n", failures);
  return failures == 0 ? 0 : 1;
}
