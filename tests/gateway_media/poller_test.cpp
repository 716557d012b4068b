/*
 * Tests one polling pass and the polling loop against a fixture that stores tasks per signed-in
 * user and fakes the gateway. The constructor makes every query answer "running" for the fixture
 * receipt. pass() gives media_poll_pass a starter that only collects bodies, so a test can count
 * the tasks a pass would poll and run them later with run_started(). The loop test instead starts
 * real threads and holds the gateway's answers, which shows that passes keep going while queries
 * are still waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gateway_media/media_fixture.h"
#include "gateway_media/media_poller.h"

namespace {

using gateway_media::Task;

class PollerTest : public media_testing::MediaFixture {
 protected:
  // Every query gets the same receipt, project and "running" status, so running a collected body
  // can only move a stored task to "running".
  PollerTest() {
    gateway_.answer("POST", "/gateway/v1/model-tests/query",
                    {200,
                     support::Json{{"data", {{"task_receipt", media_testing::kReceipt}, {"project_id", "p-1"},
                                             {"task_status", "running"}}}}
                         .dump(),
                     {}});
  }
  // Records the tasks a pass would poll without starting anything.
  void pass() {
    gateway_media::media_poll_pass(app_, [this](std::function<void()> body) { bodies_.push_back(std::move(body)); });
  }
  // Runs the collected bodies on this thread in the order they were started, then empties the list
  // so the next pass is counted from zero.
  void run_started() {
    for (auto& body : bodies_) body();
    bodies_.clear();
  }

  // One entry per task the pass started, so its size is the number of tasks polled.
  std::vector<std::function<void()>> bodies_;
};

// Of five tasks only "a" and "b" qualify: one is paused, one has settled billing and needs no
// query, and "lost" has no receipt. Running the two bodies sends exactly two queries.
TEST_F(PollerTest, OnlyPendingUnpausedTasksWithReceiptsAreStarted) {
  auto paused = media_testing::pending_task("paused");
  paused.paused = true;
  auto settled = media_testing::pending_task("settled");
  settled.result.billing_status = "settled";
  auto lost = media_testing::pending_task("lost", "");
  lost.status = "submitting";
  store({media_testing::pending_task("a"), paused, settled, lost, media_testing::pending_task("b")});
  pass();
  EXPECT_EQ(bodies_.size(), 2u);
  run_started();
  EXPECT_EQ(gateway_.requests("/gateway/v1/model-tests/query").size(), 2u);
}

TEST_F(PollerTest, TasksBeingQueriedAreSkipped) {
  store({media_testing::pending_task("a"), media_testing::pending_task("b")});
  // Holding the in-flight key "u-1:a" (user id, colon, task id), as a running query would, makes
  // the pass skip "a". The guard lasts to the end of the test.
  auto guard = gateway_media::begin_media_operation(state().queries_in_flight, "u-1:a").value();
  pass();
  EXPECT_EQ(bodies_.size(), 1u);
}

// With no account signed in, nothing is polled. After signing back in, a file holding only "["
// cannot be read, and the pass starts nothing rather than reading it as an empty list.
TEST_F(PollerTest, SignedOutOrDamagedFilesPollNothing) {
  store({media_testing::pending_task("a")});
  sign_out();
  pass();
  EXPECT_TRUE(bodies_.empty());
  sign_in("u-1");
  media_testing::write_text(task_file(), "[");
  pass();
  EXPECT_TRUE(bodies_.empty());
}

TEST_F(PollerTest, AnAccountChangeEndsThePass) {
  store({media_testing::pending_task("a"), media_testing::pending_task("b")});
  // The starter switches the account to "u-2" after taking the first body, so the pass stops
  // before it starts "b".
  gateway_media::media_poll_pass(app_, [this](std::function<void()> body) {
    bodies_.push_back(std::move(body));
    sign_in("u-2");
  });
  EXPECT_EQ(bodies_.size(), 1u);
}

TEST_F(PollerTest, LoopPollsEveryIntervalWithoutWaitingForQueries) {
  std::vector<Task> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(media_testing::pending_task("t-" + std::to_string(i)));
  store(tasks);
  // Queries are held unanswered, so ten of them can only be waiting together if the pass started
  // each one without waiting.
  gateway_.hold("POST", "/gateway/v1/model-tests/query");
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  std::mutex threads_mutex;
  gateway_media::PollerOptions options;
  options.interval = std::chrono::milliseconds(20);
  // The flag is atomic because the poller thread reads it while this thread sets it to false.
  options.keep_running = [&] { return running.load(); };
  // The mutex guards the vector while the poller thread adds started query threads to it.
  options.start_thread = [&](std::function<void()> body) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(body));
  };
  std::thread poller([&] { gateway_media::run_media_task_poller(app_, options); });
  // Ten queries wait on the gateway at once: the pass did not wait for any.
  EXPECT_TRUE(gateway_.wait_for_requests("/gateway/v1/model-tests/query", 10));
  // Held answers are released first so each query thread can finish. The poller is joined before
  // the query threads, so nothing is added to the vector while it is walked.
  gateway_.release_all();
  running = false;
  poller.join();
  for (auto& t : threads) t.join();
  // Later passes found the queries in flight or too recent: one query per task.
  EXPECT_EQ(gateway_.requests("/gateway/v1/model-tests/query").size(), 10u);
  // Each task ends with the status from the fixture's single answer.
  for (const auto& task : stored_tasks()) EXPECT_EQ(task.status, "running");
}

}  // namespace
