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
  bool made = false;
  for (int i = 0; i < 200 && !made; ++i) {
    made = store.chunk_cache().current_index(store) != nullptr;
    if (!made) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(made);
}

// Chunks written while no thread can start are lowered by the writer: the
// save still brings the index up to date, and a search finds them there.
TEST(ThreadRefusal, ChunksWrittenWithoutAThreadStillReachTheIndex) {
  testing_support::TempDir dir;
  knowledge::KnowledgeStore store(dir / "knowledge");
  std::filesystem::create_directories(store.root() / "libraries" / "lib" / "content");
  store.chunk_cache().use_index(dir / "search" / "store.idx", /*background=*/false);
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
