// A streamed completion read straight from a fake upstream on loopback and
// through the loopback gateway bridge in front of it, side by side in one run:
// the time to the first event of a burst (events back to back) and of a paced
// stream (one event every millisecond), the delay of each paced event (each
// event stamps its send time), and the whole time of a burst, per event. The
// fake upstream keeps its connections open between answers, as a real
// gateway does. The first event read through the bridge's HTTP client alone
// shows how much of the added time that client costs.
// Usage: bench_gateway_stream [runs] [events]   (default 40 runs of 200 events)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway_bridge/bridge_server.h"
#include "gateway_bridge/gateway_state.h"
#include "support/fake_app.h"
#include "support/http_client.h"
#include "support/loopback_client.h"
#include "support/loopback.h"
#include "support/test_http.h"
#include "zel_server/bridge_key.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBasePath = "/gateway/bench/v1";

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The upstream's event stream: `events` chunks, each `data: {"t":SEND_NS}`,
// one every `gap` (none: back to back), then the end of the stream.
std::atomic<int> events_per_stream{200};
std::atomic<long> gap_us{0};

// Answers one request after another on each connection until the client
// closes it.
void serve_upstream(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // As a real server does: each event leaves at once, not after an ACK.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([fd] {
      while (testing_support::read_test_request(fd)) {
        testing_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n");
        const int n = events_per_stream.load();
        const auto gap = std::chrono::microseconds(gap_us.load());
        auto next = Clock::now();
        for (int i = 0; i < n; ++i) {
          if (gap.count() > 0) {
            next += gap;
            std::this_thread::sleep_until(next);
          }
          std::string event = fmt::format("data: {{\"t\":{}}}\n\n", now_ns());
          testing_support::send_all(fd, fmt::format("{:X}\r\n{}\r\n", event.size(), event));
        }
        testing_support::send_all(fd, "0\r\n\r\n");
      }
      ::close(fd);
    }).detach();
  }
}

struct Reading {
  long long ttfb_ns = 0;               // request sent -> first event complete
  long long total_ns = 0;              // request sent -> last event complete
  std::vector<long long> delays_ns;    // per event: arrival - send stamp
};

// Posts one streamed completion and reads the chunked event stream to its
// end, on `kept` when given (opened on first use and left open, as a client
// of the upstream keeps its connection), else on a connection of its own.
Reading read_stream(uint16_t port, const std::string& target, bool with_key, int* kept = nullptr) {
  const std::string body = R"({"model":"bench-1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: {}\r\n",
                                    target, body.size());
  if (with_key) request += "Authorization: Bearer " + zel_server::local_bridge_key() + "\r\n";
  request += "\r\n" + body;

  Reading reading;
  if (kept && *kept < 0) {
    *kept = testing_support::connect_loopback(port);
    int on = 1;
    ::setsockopt(*kept, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  int fd = kept ? *kept : testing_support::connect_loopback(port);
  const long long start = now_ns();
  testing_support::send_all(fd, request);
  std::string raw;
  size_t pos = std::string::npos;  // next chunk-size line; npos while in the head
  std::string events;              // decoded bytes not yet split into events
  char buf[16384];
  // The last chunk ends the stream: the upstream keeps the connection open.
  for (bool ended = false; !ended;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const long long arrived = now_ns();
    raw.append(buf, static_cast<size_t>(n));
    if (pos == std::string::npos) {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      pos = end + 4;
    }
    for (;;) {
      size_t line = raw.find("\r\n", pos);
      if (line == std::string::npos) break;
      size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
      if (size == 0) ended = true;
      if (raw.size() < line + 2 + size + 2) break;
      events.append(raw, line + 2, size);
      pos = line + 2 + size + 2;
    }
    for (size_t cut; (cut = events.find("\n\n")) != std::string::npos; events.erase(0, cut + 2)) {
      size_t t = events.find("\"t\":");
      if (t == std::string::npos || t > cut) continue;
      reading.delays_ns.push_back(arrived - std::atoll(events.c_str() + t + 4));
      if (reading.delays_ns.size() == 1) reading.ttfb_ns = arrived - start;
      reading.total_ns = arrived - start;
    }
  }
  if (!kept) ::close(fd);
  return reading;
}

// The first event straight from the upstream through the HTTP client the
// bridge uses, without the bridge: how much of the bridge's added first-event
// time is the client's own.
long long client_first_event_ns(uint16_t port) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  request.body = R"({"model":"bench-1","stream":true})";
  request.reuse_connection = true;
  long long first = 0;
  const long long start = now_ns();
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse&) {
    if (first == 0 && chunk.find("data: ") != std::string_view::npos) first = now_ns() - start;
    return true;
  };
  (void)support::http_request(request);
  return first;
}

double percentile(std::vector<long long> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return static_cast<double>(values[at]) / 1e6;  // ms
}

struct Side {
  std::vector<long long> ttfb, paced_ttfb, burst_total, delays, client_ttfb;
};

void print_row(const char* what, double direct, double bridge) {
  std::printf("%-34s %12.4f %12.4f %10.2fx %+11.4f\n", what, direct, bridge, direct > 0 ? bridge / direct : 0.0,
              bridge - direct);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  events_per_stream = argc > 2 ? std::atoi(argv[2]) : 200;

  int upstream = support::bind_loopback_listener().value();
  const uint16_t upstream_port = support::local_port(upstream).value();
  std::thread(serve_upstream, upstream).detach();

  testing_support::FakeApp app;
  gateway_bridge::register_gateway_session_state(app);
  gateway_bridge::BridgeServices services;
  gateway_bridge::GatewayModel model;
  model.model_id = "bench-1";
  model.capabilities.streaming = true;
  const std::string api_base = fmt::format("http://127.0.0.1:{}/v1", upstream_port);
  services.ensure_session = [&](platform::App&, bool) -> support::Result<gateway_bridge::BridgeSession> {
    return gateway_bridge::BridgeSession{api_base, "bench-session-token", {model}};
  };
  int bridge = support::bind_loopback_listener().value();
  const uint16_t bridge_port = support::local_port(bridge).value();
  std::thread([&] { gateway_bridge::run_gateway_listener(app, bridge, kBasePath, services); }).detach();

  const std::string bridge_target = std::string(kBasePath) + "/chat/completions";
  Side direct, through;
  int direct_connection = -1;
  auto measure = [&](Side& side, bool via_bridge) {
    uint16_t port = via_bridge ? bridge_port : upstream_port;
    std::string target = via_bridge ? bridge_target : "/v1/chat/completions";
    gap_us = 0;
    // The bridge closes after each answer; straight from the upstream the
    // client keeps its connection, as the bridge now does upstream.
    int* kept = via_bridge ? nullptr : &direct_connection;
    Reading burst = read_stream(port, target, via_bridge, kept);
    side.ttfb.push_back(burst.ttfb_ns);
    side.burst_total.push_back(burst.total_ns);
    if (!via_bridge) side.client_ttfb.push_back(client_first_event_ns(port));
    gap_us = 1000;
    Reading paced = read_stream(port, target, via_bridge, kept);
    side.paced_ttfb.push_back(paced.ttfb_ns);
    side.delays.insert(side.delays.end(), paced.delays_ns.begin(), paced.delays_ns.end());
  };
  // Warm both paths, then alternate so that both see the same machine.
  measure(direct, false);
  measure(through, true);
  direct = through = Side{};
  for (int i = 0; i < runs; ++i) {
    measure(direct, false);
    measure(through, true);
  }

  std::printf("%d runs, %d events per stream (ms)\n", runs, events_per_stream.load());
  std::printf("%-34s %12s %12s %11s %11s\n", "", "direct", "bridge", "ratio", "added");
  print_row("first event, burst, median", percentile(direct.ttfb, 0.5), percentile(through.ttfb, 0.5));
  print_row("first event, burst, p90", percentile(direct.ttfb, 0.9), percentile(through.ttfb, 0.9));
  print_row("first event, paced, median", percentile(direct.paced_ttfb, 0.5), percentile(through.paced_ttfb, 0.5));
  print_row("first event, paced, p90", percentile(direct.paced_ttfb, 0.9), percentile(through.paced_ttfb, 0.9));
  const double direct_burst = percentile(direct.burst_total, 0.5);
  const double bridge_burst = percentile(through.burst_total, 0.5);
  print_row("burst, whole stream, median", direct_burst, bridge_burst);
  print_row("burst, per event (whole / events)", direct_burst / events_per_stream,
            bridge_burst / events_per_stream);
  print_row("paced event delay, median", percentile(direct.delays, 0.5), percentile(through.delays, 0.5));
  print_row("paced event delay, p99", percentile(direct.delays, 0.99), percentile(through.delays, 0.99));
  std::printf("first event through the HTTP client alone, median: %.4f ms\n", percentile(direct.client_ttfb, 0.5));
  std::printf("events read: direct %zu, bridge %zu (paced)\n", direct.delays.size(), through.delays.size());
  std::fflush(stdout);
  // The listeners serve until the process ends.
  std::_Exit(0);
}
