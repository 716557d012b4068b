// The command runtime on its own: jobs do not hold workers, faults become the
// runtime's detail text, and shutdown cancels what has not started.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "dispatch_fixture.h"
#include "commands/async_runtime.h"
#include "commands/job.h"

namespace {

using dispatch_testing::Gate;
using dispatch_testing::Rendezvous;
using support::Json;
using ::testing::MatchesRegex;

// Collects job outcomes delivered on the runtime's workers.
class Outcomes {
 public:
  std::function<void(commands::JobOutcome)> sink() {
    return [this](commands::JobOutcome o) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(o));
      cv_.notify_all();
    };
  }
  std::vector<commands::JobOutcome> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, dispatch_testing::kBound, [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<commands::JobOutcome> outcomes_;
};

TEST(AsyncRuntime, JobsRunTogetherWithoutHoldingTheOnlyWorker) {
  commands::AsyncRuntime runtime({.workers = 1});
  Rendezvous all(3);
  Outcomes outcomes;
  for (int i = 0; i < 3; ++i) {
    runtime.spawn([&runtime, &all, &outcomes, i] {
      runtime.spawn_blocking([&all, i]() -> support::Result<Json> { return all.arrive_and_wait() ? Json(i) : Json(); },
                             outcomes.sink());
    });
  }
  auto got = outcomes.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& o : got) {
    EXPECT_TRUE(o.completed);
    ASSERT_TRUE(o.result.has_value());
    EXPECT_TRUE(o.result->is_number()) << "a job did not meet the others";
  }
}

TEST(AsyncRuntime, FaultsBecomeTheRuntimeDetailWithDistinctIds) {
  commands::AsyncRuntime runtime({.workers = 2});
  Outcomes outcomes;
  runtime.spawn_blocking([]() -> support::Result<Json> { throw std::runtime_error("tab\there"); }, outcomes.sink());
  auto got = outcomes.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].completed);
  EXPECT_THAT(got[0].failure, MatchesRegex("task [0-9]+ panicked with message \"tab\\\\there\""));

  EXPECT_EQ(commands::quote_panic_message("a\"b\\c\n\x01 中"), "\"a\\\"b\\\\c\\n\\u{1} 中\"");
  EXPECT_EQ(commands::panic_detail(7, nullptr), "task 7 panicked");
}

TEST(AsyncRuntime, ShutdownCancelsQueuedJobsAndLetsTheRunningOneFinish) {
  auto runtime = std::make_unique<commands::AsyncRuntime>(commands::AsyncRuntime::Options{.workers = 1, .max_blocking = 1});
  Gate started, release;
  Outcomes outcomes;
  runtime->spawn_blocking(
      [&]() -> support::Result<Json> {
        started.open();
        release.wait();
        return Json("ran");
      },
      outcomes.sink());
  ASSERT_TRUE(started.wait());
  runtime->spawn_blocking([]() -> support::Result<Json> { return Json("never"); }, outcomes.sink());

  std::thread stopper([&] { runtime->shutdown(); });
  auto first = outcomes.wait_for(1);  // the queued job, cancelled at once
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].completed);
  EXPECT_THAT(first[0].failure, MatchesRegex("task [0-9]+ was cancelled"));
  release.open();
  stopper.join();
  auto all = outcomes.wait_for(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].completed);
  EXPECT_EQ(*all[1].result, Json("ran"));
}

TEST(AsyncRuntime, AwaitCommandJobAddsThePrefixOnlyToAnAbnormalEnd) {
  commands::AsyncRuntime runtime({.workers = 1});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<support::Result<Json>> replies;
  auto collect = [&](support::Result<Json> r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
    cv.notify_all();
  };
  commands::await_command_job(runtime, "OCR 安装任务异常结束: {}", [] { return support::Result<Json>(support::fail("无网络")); }, collect);
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, dispatch_testing::kBound, [&] { return replies.size() == 1; });
  }
  commands::await_command_job(runtime, "OCR 安装任务异常结束: {}", []() -> support::Result<Json> { throw 1; }, collect);
  std::unique_lock lock(mutex);
  cv.wait_for(lock, dispatch_testing::kBound, [&] { return replies.size() == 2; });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error(), "无网络");
  EXPECT_THAT(replies[1].error(), MatchesRegex("OCR 安装任务异常结束: task [0-9]+ panicked"));
}

}  // namespace
