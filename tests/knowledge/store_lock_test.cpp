// Two processes never write one knowledge store at once: each write and
// each sweep holds the store's own file lock, so nothing one process wrote
// is swept or overwritten by the other.
#include "knowledge/store_lock.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_app_fixture.h"
#include "knowledge/store_sweep.h"
#include "support/process.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWriterEnv = "TAVO_TEST_STORE_WRITER";
constexpr int kFilesPerWriter = 50;

// Run as a child of StoreLockTest.TwoProcessesImportingAtOnceLoseNothing:
// imports every file of a folder into a library once the go file exists.
// The variable holds the data folder, the library, the folder and the go
// file, one per line.
TEST(StoreWriterProcess, ImportsItsFolderWhenToldTo) {
  const char* job = std::getenv(kWriterEnv);
  if (!job) GTEST_SKIP() << "run by the two-process test only";
  std::istringstream lines(job);
  std::string data, library, folder, go;
  std::getline(lines, data);
  std::getline(lines, library);
  std::getline(lines, folder);
  std::getline(lines, go);
  testing_support::FakeApp app;
  app.data_dir_ = data;
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path().string());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto imported = import_sources(app, library, paths);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(imported->warnings.empty()) << imported->warnings[0];
}

class StoreLockTest : public KnowledgeAppTest {
 protected:
  // flock(1) stands for another process holding the store's lock file.
  void hold_lock_elsewhere() {
    support::ProcessSpec holder;
    holder.program = "flock";
    holder.args = {"--close", (root() / "store.lock").string(), "sleep", "30"};
    holder.new_process_group = true;
    auto held = support::spawn_process(holder);
    ASSERT_TRUE(held) << support::os_error_text(held.error());
    holder_ = *held;
    ASSERT_TRUE([&] {
      for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms))
        if (!try_lock_store_for_writing(KnowledgeStore(root())).value()) return true;
      return false;
    }()) << "flock never took the lock";
  }
  void end_lock_elsewhere() {
    ::kill(-holder_.pid, SIGKILL);
    support::wait_child(holder_);
  }
  void TearDown() override {
    if (holder_.pid > 0 && !holder_.wait_status) end_lock_elsewhere();
    KnowledgeAppTest::TearDown();
  }

  support::Child holder_;
};

TEST_F(StoreLockTest, TwoProcessesImportingAtOnceLoseNothing) {
  auto library = new_library();
  auto go = dir_ / "go";
  std::vector<std::future<std::expected<support::CapturedRun, int>>> writers;
  for (const char* name : {"a", "b"}) {
    auto folder = dir_ / fmt::format("user-{}", name);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerWriter; ++i)
      std::ofstream(folder / fmt::format("{}-{:02}.md", name, i)) << fmt::format("# {} {}\n正文 {}\n", name, i, i);
    support::ProcessSpec spec;
    spec.program = fs::read_symlink("/proc/self/exe").string();
    spec.args = {"--gtest_filter=StoreWriterProcess.ImportsItsFolderWhenToldTo"};
    spec.env_set = {{kWriterEnv, fmt::format("{}\n{}\n{}\n{}", (dir_ / "data").string(), library, folder.string(),
                                             go.string())}};
    writers.push_back(std::async(std::launch::async, [spec] { return support::run_and_capture(spec); }));
  }
  std::this_thread::sleep_for(300ms);  // both at the gate
  std::ofstream(go) << "";
  for (auto& writer : writers) {
    auto run = writer.get();
    ASSERT_TRUE(run) << support::os_error_text(run.error());
    EXPECT_EQ(run->wait_status, 0) << run->out << run->err;
  }

  auto sources = catalog().sources;
  EXPECT_EQ(sources.size(), 2u * kFilesPerWriter);
  for (const auto& s : sources) {
    EXPECT_TRUE(stored(s.storageRelPath)) << s.storageRelPath;
    EXPECT_TRUE(stored(s.contentRelPath)) << s.name;
    EXPECT_TRUE(stored(s.indexRelPath)) << s.name;
  }
  // Each file once: neither import replaced the other's records.
  std::set<std::string> names;
  for (const auto& s : sources) names.insert(s.name);
  EXPECT_EQ(names.size(), 2u * kFilesPerWriter);
}

TEST_F(StoreLockTest, TheStartSweepLeavesAStoreThatAnotherProcessWrites) {
  auto library = new_library();
  import_ok(library, {user_file("kept.md", "kept text")});
  auto leftover = root() / "libraries" / library / "content" / "deadbeefdeadbeefdeadbeefdeadbeef.txt";
  std::ofstream(leftover) << "being written by the other process";

  hold_lock_elsewhere();
  if (HasFatalFailure()) return;

  tidy_knowledge_store_at_start(app_);
  EXPECT_TRUE(fs::exists(leftover));
  // A writer here waits for it: the import comes after the other process.
  auto waiting = std::async(std::launch::async, [&] { return import_sources(app_, library, {user_file("b.md", "b")}); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

  end_lock_elsewhere();
  auto imported = waiting.get();
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->sources.size(), 2u);
  EXPECT_FALSE(fs::exists(leftover)) << "the import sweeps once the store is its own";
}

// Another process that keeps the store (a job stuck on a document, or
// stopped) costs a bounded wait and a text that says so, never a hang.
TEST_F(StoreLockTest, AWriteWaitsForAnotherProcessOnlySoLong) {
  new_library();
  hold_lock_elsewhere();
  if (HasFatalFailure()) return;

  auto started = std::chrono::steady_clock::now();
  auto refused = lock_store_for_writing(KnowledgeStore(root()), 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "锁定本地知识库失败: 另一个进程正在写入知识库，请稍后再试");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // Once the other process ends, the same wait takes the lock.
  end_lock_elsewhere();
  EXPECT_TRUE(lock_store_for_writing(KnowledgeStore(root()), 5s));
}

TEST_F(StoreLockTest, AWriteOnAnOldCatalogUpgradesItUnderTheLockItHolds) {
  auto library = new_library();
  auto text = support::read_file(root() / "catalog.json").value();
  auto at = text.find("\"version\": 3");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 12, "\"version\": 2");
  std::ofstream(root() / "catalog.json", std::ios::trunc) << text;

  auto result = import_ok(library, {user_file("a.md", "a")});
  EXPECT_EQ(result.sources.size(), 1u);
  EXPECT_EQ(catalog().version, 3u);
}

}  // namespace
}  // namespace knowledge
