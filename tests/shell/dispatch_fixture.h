#pragma once
// Shared pieces of the dispatcher tests: a resolver that records its answer,
// and waits with a generous bound so that a fault fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/api/invocation.h"
#include "commands/command_registry.h"
#include "shell/dispatch.h"
#include "support/fake_app.h"
#include "support/json.h"

namespace dispatch_testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = 60s;  // only reached when something is broken (or under sanitizers and load)

struct Answer {
  bool ok = false;
  support::Json value;
};

class RecordingResolver : public platform::Resolver {
 public:
  std::optional<Answer> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kBound, [&] { return answer_.has_value(); });
    return answer_;
  }
  std::optional<Answer> peek() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 protected:
  void deliver(bool ok, support::Json value) override {
    std::lock_guard lock(mutex_);
    answer_ = Answer{ok, std::move(value)};
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

// Opens once; waiters are let through from then on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// n parties must all arrive before any goes on.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : left_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, kBound, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

// Dispatches as the main window's page would and returns the resolver;
// `matched` receives the dispatch result.
inline std::shared_ptr<RecordingResolver> dispatch_from_main(platform::App& app, const std::string& command,
                                                             support::Json args, bool* matched = nullptr) {
  auto resolver = std::make_shared<RecordingResolver>();
  platform::Invocation inv;
  inv.app = &app;
  inv.window_label = "main";
  inv.page_url = "http://127.0.0.1:4100/";
  inv.command = command;
  inv.args = std::move(args);
  inv.resolver = resolver;
  bool m = shell::dispatch_command(std::move(inv));
  if (matched) *matched = m;
  return resolver;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { commands::command_registry().reset(); }
  void TearDown() override { commands::command_registry().reset(); }

  std::shared_ptr<RecordingResolver> call(const std::string& command, support::Json args,
                                          bool* matched = nullptr) {
    return dispatch_from_main(app_, command, std::move(args), matched);
  }

  std::optional<Answer> call_and_wait(const std::string& command, support::Json args) {
    return call(command, std::move(args))->wait();
  }

  testing_support::FakeApp app_;
};

}  // namespace dispatch_testing
