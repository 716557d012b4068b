#pragma once
// A data folder, a FakeApp that uses it and a statistics service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env_var_guard.h"
#include "shell/fake_stats_server.h"
#include "support/fake_app.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace testing_support {

class StatsFixture : public ::testing::Test {
 protected:
  // server_ is declared before the guards, so it already exists when endpoint_ reads its address;
  // each guard restores its variable on destruction.
  StatsFixture()
      : endpoint_("TAVO_TELEMETRY_ENDPOINT", server_.endpoint()),
        no_proxy_("NO_PROXY", "127.0.0.1"),
        no_proxy_lower_("no_proxy", "127.0.0.1") {
    app_.data_dir_ = data_dir();
  }

  std::filesystem::path data_dir() const { return tmp_.path() / "share" / "com.tavowork.mac"; }
  std::filesystem::path file(const std::string& name) const { return data_dir() / name; }

  // Returns nullopt when the file cannot be opened, which tells a missing file apart from an empty
  // one.
  static std::optional<std::string> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Polls for a file effect of a sender thread, generously.
  template <typename Pred>
  static bool eventually(Pred pred) {
    // Tries up to 2000 times 10 ms apart, then gives the predicate one last check.
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  static std::vector<std::string> event_names(const FakeStatsServer::Request& request) {
    std::vector<std::string> names;
    auto body = support::Json::parse(request.body);
    // Collects the events' names in body order.
    for (const auto& e : body["events"]) names.push_back(e["name"].get<std::string>());
    return names;
  }

  TempDir tmp_;
  FakeStatsServer server_;
  EnvVarGuard endpoint_;
  EnvVarGuard no_proxy_;
  EnvVarGuard no_proxy_lower_;
  FakeApp app_;
};

}  // namespace testing_support
