/*
 * Shared setup for gateway bridge tests. GatewayFixture builds a fake app whose data directory
 * sits in a temporary directory, registers account and gateway session state, installs a
 * ManualClock and a bridge base, and then connects the gateway to the account. Environment guards
 * point the gateway origin at a loopback FakeHttpService and ZEL_HOME into the temporary
 * directory. A test usually calls sign_in, queues an answer built from exchange_json with
 * answer_exchange, drives the bridge, and then inspects session(), patch_text(), notifications(),
 * exchanges() and restart_requested(). Teardown releases the fake service, cancels every clock
 * sleeper and waits for gateway threads to end.
 */
#pragma once
// An app signed in to a cached account token, talking to a fake gateway on
// loopback, with a clock the test moves by hand. Harness start requests are
// only recorded: a supervisor counts as running, so a request sets the flag.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "gateway_bridge/gateway_clock.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/session_exchange.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/fake_http_service.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "zel_server/flags.h"

namespace gateway_testing {

using namespace std::chrono_literals;
using support::Json;

// Time moves only when the test says so; sleepers wake when it passes their deadline.
class ManualClock : public gateway_bridge::GatewayClock {
 public:
  // Reads under mutex_, because advance can run on the test thread while bridge threads ask for
  // the time.
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The deadline goes into sleepers_ before the wait, and notify_all lets wait_for_sleepers see
  // it. The thread wakes when manual time reaches the deadline, on cancel_all, or when the
  // caller's predicate turns true. That predicate runs while mutex_ is held, so it must not call
  // back into this clock. Erasing through the iterator removes only this sleeper's entry even when
  // several share a deadline. The result is true only if neither form of cancellation holds.
  bool sleep_until(time_point deadline, const std::function<bool()>& cancelled) override {
    std::unique_lock lock(mutex_);
    auto it = sleepers_.insert(deadline);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || cancelled_ || cancelled(); });
    sleepers_.erase(it);
    cv_.notify_all();
    return !cancelled_ && !cancelled();
  }
  // Changes no state and only makes sleepers recheck. A sleeper whose own predicate is still false
  // goes back to waiting.
  void interrupt() override {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  // Every sleeper whose deadline is now at or before now_ returns true. For example, a sleeper due
  // at now+5s wakes after advance(5s), but not after advance(4s).
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    cv_.notify_all();
  }
  // The flag is never reset, so any later sleep_until returns false at once.
  void cancel_all() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Waits until exactly `n` threads sleep and gives their deadlines, earliest first.
  std::multiset<time_point> wait_for_sleepers(size_t n) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 real seconds and returns the set as it stands, so callers must check its
    // size themselves.
    cv_.wait_for(lock, 10s, [&] { return sleepers_.size() == n; });
    return sleepers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  time_point now_ = time_point{} + 1000h;
  std::multiset<time_point> sleepers_;
  bool cancelled_ = false;
};

inline constexpr const char* kAccountToken = "account-token-1";
inline constexpr const char* kSessionToken = "session-token-0123456789abcdef";

// One chat model with streaming on and vision off. The tools and json_schema capabilities are left
// out of the JSON.
inline Json model_json(const std::string& id) {
  return Json{{"task_type", "chat"},
              {"model_id", id},
              {"display_name", "Model " + id},
              {"provider_type", "openai"},
              {"channel_name", ""},
              {"context_window_tokens", 128000},
              {"max_output_tokens", 8192},
              {"capabilities", Json{{"streaming", true}, {"vision", false}}}};
}

// Polls the predicate every 5 ms on the real steady clock, not on ManualClock. The predicate is
// checked before the time limit, so one that is already true returns true even with a zero limit.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class GatewayFixture : public ::testing::Test {
 protected:
  // The zel_server flags are process-wide atomics, so each test sets them again here rather than
  // inheriting them from the previous test.
  GatewayFixture() {
    app_.data_dir_ = dir_.path() / "data";
    app_.states().manage(std::make_shared<account::AccountState>());
    gateway_bridge::register_gateway_session_state(app_);
    state().set_clock(clock_);
    state().set_bridge_base("http://127.0.0.1:4000/gateway/token/v1");
    gateway_bridge::connect_gateway_to_account();
    zel_server::app_quitting.store(false);
    zel_server::zel_supervisor_running.store(true);
    zel_server::zel_restart_requested.store(false);
  }

  // The fake service is released and sleepers are cancelled first, so threads blocked on HTTP or
  // on the clock can return. Only then is the thread count waited for, up to 10 s.
  ~GatewayFixture() override {
    gateway_.release_all();
    clock_->cancel_all();
    EXPECT_TRUE(wait_until([] { return gateway_bridge::gateway_threads_alive() == 0; }));
    zel_server::zel_supervisor_running.store(false);
    zel_server::zel_restart_requested.store(false);
  }

  // ASSERT_TRUE inside a void helper returns only from the helper, so a failed save does not stop
  // the calling test by itself.
  void sign_in() {
    ASSERT_TRUE(account::save_stored_session(app_, {"refresh-1", {"u-1", "u@example.com", "Ada", std::nullopt}}));
    account::cache_access_token(app_, kAccountToken);
  }

  // A valid exchange answer; tests change members of it.
  Json exchange_json(const std::string& token = kSessionToken, const std::string& project = "proj-1") const {
    // api_base points at the fake service, so the bridge's later calls reach it. The wallet of
    // 5,000,000 micros is shown as $5.00.
    return Json{{"provider", "tavo-gateway"},
                {"api_base", gateway_.origin() + "/v1"},
                {"access_token", token},
                {"token_type", "Bearer"},
                {"expires_in", 3600},
                {"project_id", project},
                {"models", Json::array({model_json("m1")})},
                {"wallet", Json{{"currency", "USD"}, {"available_usd_micros", 5'000'000}}}};
  }
  void answer_exchange(const Json& body, int status = 200) {
    gateway_.answer("POST", gateway_bridge::kExchangePath, {status, support::dump_json(body), {}});
  }
  // Sends the text unchanged, which lets tests answer with bodies that are not valid JSON.
  void answer_exchange_text(std::string body, int status = 200) {
    gateway_.answer("POST", gateway_bridge::kExchangePath, {status, std::move(body), {}});
  }
  size_t exchanges() const { return gateway_.count(gateway_bridge::kExchangePath); }

  gateway_bridge::GatewaySessionState& state() { return gateway_bridge::gateway_session_state(app_); }
  // Copies the session under session_mutex, giving a consistent snapshot while bridge threads may
  // be writing it.
  std::optional<gateway_bridge::GatewaySession> session() {
    std::lock_guard lock(state().session_mutex);
    return state().session;
  }
  // This path lies inside the ZEL_HOME directory that zel_home_ sets.
  std::filesystem::path patch() const { return dir_.path() / "zel" / "tavo-gateway.patch.yml"; }
  std::optional<std::string> patch_text() const {
    auto text = support::read_file(patch());
    if (!text) return std::nullopt;
    return *text;
  }
  // The gateway-changed notifications the main window received, as JSON.
  std::vector<Json> notifications() const {
    std::vector<Json> out;
    const std::string prefix = "window.dispatchEvent(new CustomEvent('tavo-work-gateway-changed', { detail: ";
    for (const auto& call : app_.calls_of("eval"))
      if (call.label == "main" && call.detail.starts_with(prefix))
        out.push_back(Json::parse(call.detail.substr(prefix.size(), call.detail.size() - prefix.size() - 4)));
    return out;
  }
  // exchange(false) reads the flag and clears it, so each call reports only the restart requests
  // made since the previous call.
  bool restart_requested() { return zel_server::zel_restart_requested.exchange(false); }

  // Declaration order matters. gateway_origin_ reads gateway_.origin() and zel_home_ reads dir_,
  // so both must be built after the members they use. app_ is declared last and is destroyed
  // first.
  testing_support::TempDir dir_;
  testing_support::FakeHttpService gateway_;
  testing_support::EnvVarGuard gateway_origin_{"TAVO_GATEWAY_ORIGIN", gateway_.origin()};
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", (dir_.path() / "zel").string()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  testing_support::FakeApp app_;
};

}  // namespace gateway_testing
