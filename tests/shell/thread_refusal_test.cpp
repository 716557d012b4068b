// Every job that starts threads of its own, with the system refusing every
// thread (as under a process or address-space limit): it works on with the
// calling thread or fails with its own text, and the program goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gateway_bridge/gateway_clock.h"
#include "knowledge/chunk_cache.h"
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

struct Place {
  const char* name;
  std::function<AssertionResult(const std::filesystem::path& dir)> run;
};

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

TEST(ThreadRefusal, EveryJobWorksOnOrFailsWithItsOwnText) {
  const Place places[] = {
      {"PDF text layer, page ranges", pdf_text_layer},
      {"OCR page workers", ocr_page_workers},
      {"archive unpacking", archive_unpacking},
      {"analysis run output readers", analysis_output_reader},
      {"gateway session thread", gateway_thread},
  };
  for (const auto& place : places) {
    testing_support::TempDir dir;
    support::RefusedThreadStarts refused;
    EXPECT_TRUE(place.run(dir.path())) << place.name;
  }
}

// A snapshot job that could not start is asked for again by the next search.
TEST(ThreadRefusal, ARefusedSnapshotJobIsStartedByTheNextRequest) {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store(dir / "knowledge");
  std::filesystem::create_directories(store.root());
  ASSERT_TRUE(knowledge::save_catalog(store, knowledge::Catalog{}));
  auto snapshot = dir / "search" / "store.idx";
  store.chunk_cache().use_snapshot(snapshot, /*background=*/true);
  {
    support::RefusedThreadStarts refused;
    store.chunk_cache().request_snapshot(store);
  }
  store.chunk_cache().request_snapshot(store);
  bool made = false;
  for (int i = 0; i < 200 && !made; ++i) {
    made = store.chunk_cache().current_snapshot(store) != nullptr;
    if (!made) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(made);
}
