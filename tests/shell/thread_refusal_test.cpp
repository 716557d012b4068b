// Every job that starts threads of its own, with the system refusing every
// thread (as under a process or address-space limit), or with every thread
// failing as it starts (no memory for its first allocation): it works on with
// the calling thread or fails with its own text, and the program goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <future>
#include <thread>

#include "commands/async_runtime.h"
#include "gateway_bridge/gateway_clock.h"
#include "knowledge/chunk_cache.h"
#include "knowledge/chunk_index.h"
#include "knowledge/search.h"
#include "knowledge/search_index.h"
#include "knowledge/store.h"
#include "knowledge_ai/pipe_capture.h"
#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/engines/tesseract_ocr.h"
#include "knowledge_parsing/plain_pdf.h"
#include "support/tar_unpack.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// A store with room for library "lib" whose index is brought up to date as the catalog is saved.
struct ForegroundIndexedStore {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store{dir / "knowledge"};
  ForegroundIndexedStore() {
    std::filesystem::create_directories(store.root() / "libraries" / "lib" / "content");
    store.chunk_cache().use_index(dir / "search" / "store.idx", /*background=*/false);
  }
};

// Whether the store's index is there within five seconds.
bool index_appears(knowledge::KnowledgeStore& store) {
  for (int i = 0; i < 200; ++i) {
    if (store.chunk_cache().current_index(store) != nullptr) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

AssertionResult pdf_text_layer(const std::filesystem::path& dir) {
  // Long enough to be split over several threads.
  auto pdf = dir / "long.pdf";
  testing_support::write_plain_pdf(pdf, 200, "Line on page");
  auto pages = knowledge_parsing::extract_pdf_page_texts(pdf);
  if (!pages) return AssertionFailure() << pages.error();
  if (pages->size() != 200) return AssertionFailure() << pages->size() << " pages";
  for (size_t i = 0; i < pages->size(); ++i)
    if ((*pages)[i].reading.find("Line on page " + std::to_string(i + 1) + "\n") == std::string::npos)
      return AssertionFailure() << "page " << i + 1 << ": " << (*pages)[i].reading;
  return AssertionSuccess();
}

AssertionResult ocr_page_workers(const std::filesystem::path&) {
  std::atomic<int> readers{0};
  auto texts = knowledge_parsing::read_pages_in_parallel(
      30, 8, [&]() -> support::Result<knowledge_parsing::PageReader> {
        ++readers;
        return knowledge_parsing::PageReader([](int i) -> support::Result<std::string> { return std::to_string(i); });
      });
  if (!texts) return AssertionFailure() << texts.error();
  for (int i = 0; i < 30; ++i)
    if ((*texts)[static_cast<size_t>(i)] != std::to_string(i)) return AssertionFailure() << "page " << i;
  if (readers != 1) return AssertionFailure() << readers << " readers for one thread";
  return AssertionSuccess();
}

AssertionResult archive_unpacking(const std::filesystem::path& dir) {
  auto dest = dir / "unpacked";
  auto unpacked = support::unpack_tar_gz(std::string_view("not even a tarball"), dest);
  if (unpacked) return AssertionFailure() << "unpacked";
  if (unpacked.error() != "no thread could be started to unpack the archive")
    return AssertionFailure() << unpacked.error();
  if (std::filesystem::exists(dest)) return AssertionFailure() << "left " << dest;
  return AssertionSuccess();
}

// The analysis run fails with "读取模型输出失败" when a reader is refused.
AssertionResult analysis_output_reader(const std::filesystem::path&) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return AssertionFailure() << "no pipe";
  auto channel = std::make_shared<knowledge_ai::PipeChannel>();
  bool started = knowledge_ai::start_capped_reader(pipe_fds[0], knowledge_ai::OutputPipe::Stdout, 64, channel);
  bool closed = ::fcntl(pipe_fds[0], F_GETFD) < 0;
  ::close(pipe_fds[1]);
  if (started) return AssertionFailure() << "started";
  if (!closed) return AssertionFailure() << "the pipe was left open";
  if (channel->receive_until(std::chrono::steady_clock::now() + 50ms)) return AssertionFailure() << "a message came";
  return AssertionSuccess();
}

AssertionResult gateway_thread(const std::filesystem::path&) {
  std::atomic<bool> ran{false};
  if (gateway_bridge::spawn_gateway_thread([&] { ran = true; })) return AssertionFailure() << "started";
  std::this_thread::sleep_for(50ms);
  if (ran) return AssertionFailure() << "the body ran";
  if (gateway_bridge::gateway_threads_alive() != 0) return AssertionFailure() << "counted as alive";
  return AssertionSuccess();
}

}  // namespace

// An index job that could not start is asked for again by the next request.
TEST(ThreadRefusal, ARefusedIndexJobIsStartedByTheNextRequest) {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store(dir / "knowledge");
  std::filesystem::create_directories(store.root());
  ASSERT_TRUE(knowledge::save_catalog(store, knowledge::Catalog{}));
  auto base = dir / "search" / "store.idx";
  store.chunk_cache().use_index(base, /*background=*/true);
  {
    support::RefusedThreadStarts refused;
    store.chunk_cache().request_index(store);
  }
  store.chunk_cache().request_index(store);
  EXPECT_TRUE(index_appears(store));
}

// Chunks written while no thread can start are lowered by the writer: the
// save still brings the index up to date, and a search finds them there.
TEST(ThreadRefusal, ChunksWrittenWithoutAThreadStillReachTheIndex) {
  ForegroundIndexedStore fixture;
  auto& store = fixture.store;
  knowledge::Catalog catalog;
  ASSERT_TRUE(knowledge::save_catalog(store, catalog));
  knowledge::KnowledgeSource source;
  source.id = "s1";
  source.libraryId = "lib";
  source.name = "notes.txt";
  source.status = "ready";
  const std::string text = "refused threads still leave searchable notes";
  {
    support::RefusedThreadStarts refused;
    auto written = knowledge::write_chunk_index(store, source, text);
    ASSERT_TRUE(written) << written.error();
    source.indexRelPath = written->indexRelPath;
    catalog.sources.push_back(source);
    ASSERT_TRUE(knowledge::save_catalog(store, catalog));
  }
  auto index = store.chunk_cache().current_index(store);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->segments.size(), 1u);
  auto hits = knowledge::search_knowledge(store, std::nullopt, "searchable", 8);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].sourceName, "notes.txt");
}

// What a thread's body throws never leaves the thread: it is the error of the
// work, in words a user reads.
TEST(ThreadFailure, WhatABodyThrowsIsTheErrorOfItsWork) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const Case cases[] = {
      {"allocation", [] { throw std::bad_alloc(); }, "内存不足"},
      {"exception", [] { throw std::runtime_error("磁盘已拔出"); }, "磁盘已拔出"},
      {"anything else", [] { throw 7; }, "未知错误"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto thread =
        support::try_start_thread(c.body, [&](const std::exception_ptr& error) { seen = support::failure_text(error); });
    ASSERT_TRUE(thread) << c.name;
    thread->join();
    EXPECT_EQ(seen, c.text) << c.name;
  }
  // No error to give, or a failure that fails too: noted, and the program goes on.
  auto quiet = support::try_start_thread([] { throw std::bad_alloc(); });
  auto twice = support::try_start_thread([] { throw std::bad_alloc(); },
                                         [](const std::exception_ptr&) { throw std::runtime_error("again"); });
  ASSERT_TRUE(quiet && twice);
  quiet->join();
  twice->join();
  // Work on several threads: a failure on another one reaches the caller.
  const auto caller = std::this_thread::get_id();
  EXPECT_THROW(support::run_on_threads(3,
                                       [&] {
                                         if (std::this_thread::get_id() != caller) throw std::bad_alloc();
                                       }),
               std::bad_alloc);
}

namespace {

AssertionResult pdf_ranges_failing(const std::filesystem::path& dir) {
  auto pdf = dir / "long.pdf";
  testing_support::write_plain_pdf(pdf, 200, "Line on page");
  auto pages = knowledge_parsing::extract_pdf_page_texts(pdf);
  if (pages) return AssertionFailure() << "read with ranges missing: " << pages->size() << " pages";
  if (pages.error() != "内存不足") return AssertionFailure() << pages.error();
  return AssertionSuccess();
}

AssertionResult ocr_workers_failing(const std::filesystem::path&) {
  auto texts = knowledge_parsing::read_pages_in_parallel(
      30, 8, [&]() -> support::Result<knowledge_parsing::PageReader> {
        return knowledge_parsing::PageReader([](int i) -> support::Result<std::string> { return std::to_string(i); });
      });
  if (texts) return AssertionFailure() << "read";
  if (texts.error() != "内存不足") return AssertionFailure() << texts.error();
  return AssertionSuccess();
}

AssertionResult archive_unpacking_failing(const std::filesystem::path& dir) {
  auto unpacked = support::unpack_tar_gz(std::string_view("not even a tarball"), dir / "unpacked");
  if (unpacked) return AssertionFailure() << "unpacked";
  if (unpacked.error() != "内存不足") return AssertionFailure() << unpacked.error();
  return AssertionSuccess();
}

// The run waiting for the model's output is told, and the pipe is closed.
AssertionResult analysis_output_reader_failing(const std::filesystem::path&) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return AssertionFailure() << "no pipe";
  auto channel = std::make_shared<knowledge_ai::PipeChannel>();
  if (!knowledge_ai::start_capped_reader(pipe_fds[0], knowledge_ai::OutputPipe::Stdout, 64, channel))
    return AssertionFailure() << "not started";
  auto message = channel->receive_until(std::chrono::steady_clock::now() + 30s);
  if (!message) return AssertionFailure() << "no message";
  if (message->bytes || message->bytes.error() != knowledge_ai::kOutputReadFailedText)
    return AssertionFailure() << (message->bytes ? "bytes" : message->bytes.error());
  // Its read end is gone: the write end reports an error.
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    pollfd writing{pipe_fds[1], POLLOUT, 0};
    closed = ::poll(&writing, 1, 0) == 1 && (writing.revents & POLLERR);
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  ::close(pipe_fds[1]);
  if (!closed) return AssertionFailure() << "the pipe was left open";
  return AssertionSuccess();
}

AssertionResult gateway_thread_failing(const std::filesystem::path&) {
  std::atomic<bool> ran{false};
  if (!gateway_bridge::spawn_gateway_thread([&] { ran = true; })) return AssertionFailure() << "not started";
  for (int i = 0; i < 600 && gateway_bridge::gateway_threads_alive() != 0; ++i) std::this_thread::sleep_for(50ms);
  if (gateway_bridge::gateway_threads_alive() != 0) return AssertionFailure() << "counted as alive";
  if (ran) return AssertionFailure() << "the body ran";
  return AssertionSuccess();
}

// A blocking job whose pool thread failed as it started is answered, not left waiting.
AssertionResult blocking_job_failing(const std::filesystem::path&) {
  std::promise<void> working;
  std::promise<commands::JobOutcome> answered;
  auto outcome = answered.get_future();
  commands::AsyncRuntime runtime(commands::AsyncRuntime::Options{.workers = 1});
  // The worker that answers is running before threads begin to fail.
  runtime.spawn([&] { working.set_value(); });
  working.get_future().wait();
  {
    support::FailingThreadStarts failing;
    runtime.spawn_blocking([] { return support::Result<support::Json>(support::Json(1)); },
                           [&](commands::JobOutcome o) { answered.set_value(std::move(o)); });
    if (outcome.wait_for(30s) != std::future_status::ready) return AssertionFailure() << "no answer";
  }
  auto o = outcome.get();
  if (o.completed) return AssertionFailure() << "completed";
  if (o.failure.find("内存不足") == std::string::npos) return AssertionFailure() << o.failure;
  runtime.shutdown();
  return AssertionSuccess();
}

using Check = std::function<AssertionResult(const std::filesystem::path& dir)>;

// Every job that starts threads of its own, with its check for each way its threads fail.
struct Job {
  const char* name;
  Check refused;  // the system refuses every thread
  Check failing;  // every thread fails as it starts
};
const Job kJobs[] = {
    {"PDF text layer, page ranges", pdf_text_layer, pdf_ranges_failing},
    {"OCR page workers", ocr_page_workers, ocr_workers_failing},
    {"archive unpacking", archive_unpacking, archive_unpacking_failing},
    {"analysis run output readers", analysis_output_reader, analysis_output_reader_failing},
    {"gateway session thread", gateway_thread, gateway_thread_failing},
};

// Each job's `check`, in a directory of its own, while `Condition` holds.
template <class Condition>
void expect_each_job(Check Job::*check) {
  for (const auto& job : kJobs) {
    testing_support::TempDir dir;
    Condition condition;
    EXPECT_TRUE((job.*check)(dir.path())) << job.name;
  }
}

}  // namespace

TEST(ThreadRefusal, EveryJobWorksOnOrFailsWithItsOwnText) {
  expect_each_job<support::RefusedThreadStarts>(&Job::refused);
}

TEST(ThreadFailure, EveryJobWhoseThreadsFailAsTheyStartFailsWithItsOwnText) {
  expect_each_job<support::FailingThreadStarts>(&Job::failing);
  testing_support::TempDir dir;
  EXPECT_TRUE(blocking_job_failing(dir.path())) << "blocking job";
}

// The lowering thread fails as it starts: the save does not wait for it for
// ever, the index still holds the chunks (read back from disk), and the next
// import's chunks are lowered by a thread as usual.
TEST(ThreadFailure, ChunksWhoseLoweringFailedStillReachTheIndex) {
  ForegroundIndexedStore fixture;
  auto& store = fixture.store;
  knowledge::Catalog catalog;
  ASSERT_TRUE(knowledge::save_catalog(store, catalog));
  auto add = [&](const std::string& id, const std::string& text) {
    knowledge::KnowledgeSource source;
    source.id = id;
    source.libraryId = "lib";
    source.name = id + ".txt";
    source.status = "ready";
    auto written = knowledge::write_chunk_index(store, source, text);
    ASSERT_TRUE(written) << written.error();
    source.indexRelPath = written->indexRelPath;
    catalog.sources.push_back(source);
    ASSERT_TRUE(knowledge::save_catalog(store, catalog));
  };
  {
    support::FailingThreadStarts failing;
    add("first", "lowering failed for these searchable notes");
  }
  add("second", "lowered as usual, these searchable notes too");
  auto hits = knowledge::search_knowledge(store, std::nullopt, "searchable", 8);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 2u);
}

// An index job that failed as it started is started again by the next request.
TEST(ThreadFailure, AFailedIndexJobIsStartedByTheNextRequest) {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store(dir / "knowledge");
  std::filesystem::create_directories(store.root());
  ASSERT_TRUE(knowledge::save_catalog(store, knowledge::Catalog{}));
  store.chunk_cache().use_index(dir / "search" / "store.idx", /*background=*/true);
  {
    support::FailingThreadStarts failing;
    store.chunk_cache().request_index(store);
    store.chunk_cache().wait_for_jobs();
  }
  store.chunk_cache().request_index(store);
  EXPECT_TRUE(index_appears(store));
}
