// The knowledge search as the agent calls it: tools/call of
// tavo_knowledge_search over the loopback MCP server (one connection per
// request, as the server answers and closes), beside the same searches called
// in-process, on the same warm store.
//   search:  search_knowledge alone;
//   tool:    the tool in-process (search plus the JSON result);
//   thread:  the tool in-process on a new thread per call, as the server
//            serves each connection (separates the thread's cost from the
//            socket's and the HTTP layer's);
//   http:    one client, one request at a time, over 127.0.0.1;
//   idle:    over 127.0.0.1, a request about 2 s after the one before (when
//            the server gives freed memory back) beside one 0.5 s after.
// Each is run over a fixed query set for at least BENCH_SECONDS seconds
// (default 3) and reported as calls per second and mean time per call.
// Usage: bench_knowledge_mcp [chunks ...]   (default 10000 100000)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/search.h"
#include "knowledge_bridge/knowledge_server.h"
#include "knowledge_bridge/knowledge_tools.h"
#include "knowledge_corpus.h"
#include "support/loopback.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_corpus::kQueries;

constexpr const char* kPath = "/mcp/0b6f3c9d8e7a41f2a5c4d3e2f1a0b9c8";
constexpr uint64_t kLimit = 8;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Rate {
  size_t calls = 0;
  double seconds = 0;
  double per_second() const { return static_cast<double>(calls) / seconds; }
  double mean_ms() const { return seconds * 1000 / static_cast<double>(calls); }
};

// Whole passes over the query set until the time is spent; false from the
// call stops the run.
Rate measure(double min_seconds, const std::function<bool(const std::string&)>& call) {
  Rate rate;
  auto start = Clock::now();
  do {
    for (const auto& q : kQueries) {
      if (!call(q)) return rate;
      ++rate.calls;
    }
  } while (seconds_since(start) < min_seconds);
  rate.seconds = seconds_since(start);
  return rate;
}

std::string tools_call(const std::string& query) {
  nlohmann::json body = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params",
                          {{"name", "tavo_knowledge_search"},
                           {"arguments", {{"query", query}, {"limit", kLimit}}}}}};
  std::string text = body.dump();
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

int run(size_t target_chunks, double min_seconds) {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store(dir.path());
  bench_corpus::Corpus corpus;
  auto built = Clock::now();
  if (!bench_corpus::build_corpus(store, target_chunks, corpus)) return 1;
  std::printf("chunks %zu in %zu sources, text %.1f MB (built in %.1f s)\n", corpus.chunk_texts.size(),
              corpus.catalog.sources.size(), static_cast<double>(corpus.bytes) / 1e6, seconds_since(built));

  // Warm the chunk cache once so every method searches the same kept chunks.
  auto cold = Clock::now();
  if (!knowledge::search_knowledge(store, std::nullopt, kQueries[0], kLimit)) return 1;
  std::printf("  first search (reads every chunk file): %.0f ms\n", seconds_since(cold) * 1000);

  knowledge_bridge::StoreOpener opener = [&store]() -> support::Result<knowledge::KnowledgeStore> { return store; };
  size_t hits = 0;
  Rate search = measure(min_seconds, [&](const std::string& q) {
    auto found = knowledge::search_knowledge(store, std::nullopt, q, kLimit);
    hits += found ? found->size() : 0;
    return found.has_value();
  });
  Rate tool = measure(min_seconds, [&](const std::string& q) {
    const std::string name = "tavo_knowledge_search";
    auto result = knowledge_bridge::call_knowledge_tool(opener, &name,
                                                        {{"query", q}, {"limit", kLimit}});
    return !result.contains("isError");
  });

  Rate threaded = measure(min_seconds, [&](const std::string& q) {
    bool ok = false;
    std::thread([&] {
      const std::string name = "tavo_knowledge_search";
      ok = !knowledge_bridge::call_knowledge_tool(opener, &name, {{"query", q}, {"limit", kLimit}}).contains("isError");
    }).join();
    return ok;
  });

  auto listener = support::bind_loopback_listener();
  if (!listener) return 1;
  uint16_t port = support::local_port(*listener).value_or(0);
  std::thread serving([&] { knowledge_bridge::run_knowledge_listener(opener, *listener, kPath); });
  std::string failure;
  Rate http = measure(min_seconds, [&](const std::string& q) {
    auto answer = testing_support::raw_exchange(port, tools_call(q));
    if (answer.status_line() != "HTTP/1.1 200 OK" || answer.body.find("\"matchCount\"") == std::string::npos) {
      failure = answer.head + "\n" + answer.body.substr(0, 300);
      return false;
    }
    return true;
  });
  // After an idle spell: the server gives freed memory back about 2 s after
  // its last connection closed, so requests come 1.95-2.20 s after the one
  // before, and, to compare, 0.5 s after; before each, 128 MB of small
  // blocks are made and freed, as an import leaves them.
  std::vector<double> after_trim_idle, after_short_idle;
  for (int k = 0; k < 12 && failure.empty(); ++k) {
    for (bool at_trim : {true, false}) {
      {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t i = 0; i < (size_t{128} << 20) / 1024; ++i) blocks.emplace_back(new char[1024]());
      }
      (void)testing_support::raw_exchange(port, tools_call(kQueries[0]));
      std::this_thread::sleep_for(std::chrono::milliseconds(at_trim ? 1950 + 25 * (k % 11) : 500));
      auto t = Clock::now();
      auto answer = testing_support::raw_exchange(port, tools_call(kQueries[static_cast<size_t>(k) % kQueries.size()]));
      (at_trim ? after_trim_idle : after_short_idle).push_back(seconds_since(t) * 1000);
      if (std::getenv("BENCH_VERBOSE"))
        std::printf("    after %d ms idle: %.2f ms\n", at_trim ? 1950 + 25 * (k % 11) : 500,
                    (at_trim ? after_trim_idle : after_short_idle).back());
      if (answer.status_line() != "HTTP/1.1 200 OK") failure = answer.head;
    }
  }
  ::shutdown(*listener, SHUT_RDWR);  // ends the accept loop (it says so on standard error)
  serving.join();
  ::close(*listener);
  if (!failure.empty()) {
    std::fprintf(stderr, "tools/call failed:\n%s\n", failure.c_str());
    return 1;
  }

  auto line = [](const char* what, const Rate& r) {
    std::printf("  %-28s %8.1f calls/s  %7.3f ms/call  (%zu calls)\n", what, r.per_second(), r.mean_ms(), r.calls);
  };
  line("search_knowledge in-process", search);
  line("tool call in-process", tool);
  line("tool call on a new thread", threaded);
  line("tools/call over loopback", http);
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::string("-")
                     : std::to_string(v.front()).substr(0, 6) + "-" + std::to_string(v.back()).substr(0, 6) +
                           " ms (median " + std::to_string(v[v.size() / 2]).substr(0, 6) + ")";
  };
  std::printf("  tools/call 1.95-2.20 s after the last (the trim's moment): %s; 0.5 s after: %s\n",
              spread(after_trim_idle).c_str(), spread(after_short_idle).c_str());
  std::printf("  loopback / in-process search: %.2f x the time per call (%.3f ms added; %zu hits per pass)\n",
              http.mean_ms() / search.mean_ms(), http.mean_ms() - search.mean_ms(),
              hits / std::max<size_t>(1, search.calls / kQueries.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double min_seconds = std::getenv("BENCH_SECONDS") ? std::max(0.1, std::atof(std::getenv("BENCH_SECONDS"))) : 3.0;
  for (size_t n : bench_corpus::chunk_counts(argc, argv))
    if (int rc = run(n, min_seconds)) return rc;
  return 0;
}
