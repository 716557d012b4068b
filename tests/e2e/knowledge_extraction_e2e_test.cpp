// Hostile documents, a killed or missing text worker and a full disk, met by
// imports through the page's commands: each file ends in a state that says
// what happened to it, the other files go on, and the store stays writable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app_run.h"
#include "knowledge_parsing/hostile_pdf.h"
#include "knowledge_parsing/plain_pdf.h"
#include "knowledge_parsing/render_fixture.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "small_disk.h"
#include "tavo_app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

// Calls a page command that may outlast one WebDriver script: its answer is
// kept in the page and polled for.
support::Result<Json> invoke_and_wait(e2e::Session& s, const std::string& command, const Json& args,
                                      std::chrono::milliseconds timeout) {
  TRY(s.execute("window.__answer = null;"
                "window.__TAVO__.invoke(arguments[0], arguments[1])"
                ".then(v => { window.__answer = {value: v === undefined ? null : v}; },"
                "      e => { window.__answer = {error: String(e)}; });"
                "return true;",
                Json{command, args}));
  return s.wait_for("return window.__answer;", timeout);
}

fs::path knowledge_of(const e2e::TavoHome& home) { return home.data() / "com.tavowork.mac" / "knowledge"; }

std::string new_library(e2e::Session& s) {
  auto created = e2e::invoke_from_page(s, "knowledge_library_create", {{"name", "资料"}, {"description", ""}});
  EXPECT_TRUE(created && created->contains("value")) << (created ? created->dump() : created.error());
  return created && created->contains("value") ? (*created)["value"][0]["id"].get<std::string>() : std::string();
}

// The app started with `options`, its harness page loaded, and a new library in it.
struct WithLibrary {
  std::unique_ptr<e2e::Session> session;
  std::string library;
  pid_t app = -1;  // found by the overload that takes the home
};
void start_with_library(const e2e::SessionOptions& options, WithLibrary& run) {
  auto started = e2e::Session::start(options);
  ASSERT_TRUE(started) << started.error();
  run.session = std::move(*started);
  ASSERT_TRUE(e2e::wait_for_harness_page(*run.session));
  run.library = new_library(*run.session);
}
// The same, and the app's pid.
void start_with_library(const e2e::TavoHome& home, const e2e::SessionOptions& options, WithLibrary& run) {
  ASSERT_NO_FATAL_FAILURE(start_with_library(options, run));
  run.app = e2e::app_pid_for(home.data());
  ASSERT_GT(run.app, 0);
}

const Json* source_named(const Json& sources, const std::string& name) {
  for (const auto& source : sources)
    if (source["name"] == name) return &source;
  return nullptr;
}

Json listed_sources(e2e::Session& s, const std::string& library) {
  auto listed = e2e::invoke_from_page(s, "knowledge_source_list", {{"libraryId", library}});
  EXPECT_TRUE(listed && listed->contains("value")) << (listed ? listed->dump() : listed.error());
  return listed && listed->contains("value") ? (*listed)["value"] : Json::array();
}

// Whether another process could take the store's lock now.
bool store_lock_free(const fs::path& knowledge) {
  int fd = ::open((knowledge / "store.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The process ids whose program is `binary` and whose parent is `parent`.
std::vector<pid_t> children_running(pid_t parent, const fs::path& binary) {
  std::vector<pid_t> out;
  for (pid_t pid : testing_support::processes_running(binary))
    if (testing_support::stat_field(pid, 2) == parent) out.push_back(pid);
  return out;
}

// A field of /proc/{pid}/status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(pid_t pid, const std::string& field) {
  std::istringstream status(e2e::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The soft data limit of a process, from /proc/{pid}/limits; 0 when unread.
uint64_t data_limit_of(pid_t pid) {
  const std::string soft = e2e::soft_limit_of(pid, "Max data size");
  if (soft.empty()) return 0;
  return soft == "unlimited" ? UINT64_MAX : std::stoull(soft);
}

// Watches the app's text workers while it lives: each one's peak resident
// size and data limit, read every 20 ms.
class WorkerWatch {
 public:
  explicit WorkerWatch(pid_t app)
      : parser_(fs::canonical(e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName)),
        thread_([this, app] {
          while (!stop_) {
            for (pid_t worker : children_running(app, parser_)) {
              uint64_t peak = status_kib(worker, "VmHWM"), limit = data_limit_of(worker);
              if (!limit) continue;  // ended between the listing and the read
              std::lock_guard lock(mutex_);
              auto& seen = seen_[worker];
              seen.first = std::max(seen.first, peak);
              seen.second = limit;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~WorkerWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Per worker: peak KiB, data limit in bytes.
  std::map<pid_t, std::pair<uint64_t, uint64_t>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  fs::path parser_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<pid_t, std::pair<uint64_t, uint64_t>> seen_;
  std::thread thread_;
};

// A PDF of one real page that declares five million pages over a
// 5,000,010-entry cross-reference stream, and one whose trailer declares
// twenty million entries (a table that alone passes the worker's limit),
// between two text files: the worker runs under its 1 GiB data limit and
// stays below it, the text files are imported, each PDF fails alone with a
// text that says why (the page count; the memory limit, not a bare signal),
// and the app stays bounded.
TEST(KnowledgeExtractionE2E, DeclaredPagesStayUnderTheWorkersMemoryLimit) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  e2e::write_text(user / "before.md", "# 之前\n第一份笔记。\n");
  testing_support::write_declared_pages_pdf(user / "declared.pdf", 5'000'000, 5'000'010);
  testing_support::write_declared_pages_pdf(user / "beyond.pdf", 20'000'000, 20'000'010,
                                            testing_support::DeclaredXref::TrailerSize);
  e2e::write_text(user / "after.md", "# 之后\n第二份笔记。\n");
  ASSERT_LT(fs::file_size(user / "declared.pdf"), 64u * 1024);

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(home, home.options(), run));
  auto& s = *run.session;
  const std::string& library = run.library;
  const pid_t app = run.app;
  uint64_t app_before_kib = status_kib(app, "VmRSS");

  WorkerWatch watch(app);
  auto imported = invoke_and_wait(
      s, "knowledge_import",
      {{"libraryId", library},
       {"paths", {(user / "before.md").string(), (user / "declared.pdf").string(), (user / "beyond.pdf").string(),
                  (user / "after.md").string()}}},
      400s);
  watch.stop();
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());

  const auto& sources = (*imported)["value"]["sources"];
  for (const char* name : {"before.md", "after.md"}) {
    const auto* source = source_named(sources, name);
    ASSERT_TRUE(source) << name;
    EXPECT_EQ((*source)["status"], "ready") << name;
  }
  struct Failed {
    const char* name;
    std::string reason;
  } failed[] = {
      {"declared.pdf", "扫描 PDF 共 5000000 页，当前单次最多识别 120 页"},
      {"beyond.pdf", "文字提取所需内存超过 1 GB 上限，已停止解析"},
  };
  for (const auto& f : failed) {
    const auto* source = source_named(sources, f.name);
    ASSERT_TRUE(source) << f.name;
    EXPECT_EQ((*source)["status"], "failed") << f.name;
    EXPECT_EQ((*source)["summary"], "文本提取失败: " + f.reason) << f.name;
  }
  EXPECT_EQ((*imported)["value"]["warnings"],
            (Json{"declared.pdf 已保存，但文本提取失败: " + failed[0].reason,
                  "beyond.pdf 已保存，但文本提取失败: " + failed[1].reason}));

  auto workers = watch.seen();
  ASSERT_FALSE(workers.empty());
  for (const auto& [pid, seen] : workers) {
    EXPECT_EQ(seen.second, 1ull << 30) << "worker " << pid;
    EXPECT_LT(seen.first, 1024u * 1024) << "worker " << pid << " peak KiB";
  }
  EXPECT_LT(status_kib(app, "VmHWM"), app_before_kib + 300 * 1024) << "before " << app_before_kib << " KiB";
}

// A blank image and a blank scan, in which OCR found no text, wait for OCR
// with the texts that say so; a reprocess that still finds nothing says that
// and leaves them waiting.
TEST(KnowledgeExtractionE2E, BlankImagesAndScansWaitForOcr) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  testing_support::write_text_png(user / "blank.png", "");
  testing_support::write_pages_pdf(user / "blank-scan.pdf", {{"", /*scanned=*/true}, {"", /*scanned=*/true}});

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(home.options(), run));
  auto& s = *run.session;
  const std::string& library = run.library;
  auto imported = invoke_and_wait(
      s, "knowledge_import",
      {{"libraryId", library}, {"paths", {(user / "blank.png").string(), (user / "blank-scan.pdf").string()}}}, 300s);
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  EXPECT_EQ((*imported)["value"]["warnings"], Json::array());
  for (const char* name : {"blank.png", "blank-scan.pdf"}) {
    const auto* source = source_named((*imported)["value"]["sources"], name);
    ASSERT_TRUE(source) << name;
    EXPECT_EQ((*source)["status"], "needs-ocr") << name;
    EXPECT_EQ((*source)["summary"], "没有识别到可用文字，可重试本地 OCR") << name;
    EXPECT_EQ((*source)["parseMethod"], "OCR 需要重试") << name;
    EXPECT_EQ((*source)["charCount"], 0) << name;
  }

  const auto* png = source_named((*imported)["value"]["sources"], "blank.png");
  auto again = invoke_and_wait(s, "knowledge_source_reprocess", {{"sourceId", (*png)["id"]}, {"ocrProvider", "vision"}},
                               120s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"error", "仍然无法从该文件识别文字"}}));
  Json listed = listed_sources(s, library);
  const auto* still = source_named(listed, "blank.png");
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, *png);
}

// Files no retry can read say why, on import and on reprocess: a text file
// over the size limit says that limit, a PDF locked by a password says so,
// a file that is not UTF-8 says that. They wait for a parser, and a file
// whose text step itself failed (an unreadable document) stays failed.
TEST(KnowledgeExtractionE2E, FilesNoRetryCanReadSayWhy) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  {
    std::ofstream big(user / "big.log", std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    for (int i = 0; i < 13 * 1024; ++i) big << line;
  }
  e2e::write_text(user / "latin.txt", "caf\xe9 cr\xe8me");
  testing_support::write_locked_pdf(user / "locked.pdf");
  e2e::write_text(user / "broken.pdf", "%PDF-1.4\n1 0 obj <<");

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(home.options(), run));
  auto& s = *run.session;
  const std::string& library = run.library;
  std::vector<std::string> names = {"big.log", "latin.txt", "locked.pdf", "broken.pdf"};
  Json paths = Json::array();
  for (const auto& name : names) paths.push_back((user / name).string());
  auto imported = invoke_and_wait(s, "knowledge_import", {{"libraryId", library}, {"paths", paths}}, 300s);
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());

  struct Expect {
    const char* name;
    const char* status;
    std::string summary;
    std::string reprocess_error;
  } table[] = {
      {"big.log", "needs-parser", "文本文件超过 12 MB 上限，无法提取文字", "文本文件超过 12 MB 上限，无法提取文字"},
      {"latin.txt", "needs-parser", "文件不是 UTF-8 编码的文本，无法提取文字",
       "文件不是 UTF-8 编码的文本，无法提取文字"},
      {"locked.pdf", "needs-parser", "PDF 已加密，需要密码才能读取，无法提取文字",
       "PDF 已加密，需要密码才能读取，无法提取文字"},
      {"broken.pdf", "failed", "文本提取失败: poppler 无法打开该 PDF", "poppler 无法打开该 PDF"},
  };
  Json warnings = Json::array();
  for (const auto& e : table) {
    const auto* source = source_named((*imported)["value"]["sources"], e.name);
    ASSERT_TRUE(source) << e.name;
    EXPECT_EQ((*source)["status"], e.status) << e.name;
    EXPECT_EQ((*source)["summary"], e.summary) << e.name;
    auto again = invoke_and_wait(s, "knowledge_source_reprocess", {{"sourceId", (*source)["id"]}}, 120s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (Json{{"error", e.reprocess_error}})) << e.name;
    warnings.push_back(std::string(e.name) + " 已保存，但文本提取失败: " + e.reprocess_error);
  }
  EXPECT_EQ((*imported)["value"]["warnings"], warnings);
}

// A PDF whose one page draws forms nine levels deep, ten times each: a
// reader never ends it. Between two text files, with a 5-second budget, the
// import answers, the text files are ready, the PDF fails with its own text,
// and a second copy of the app on the same store (linked into its own data
// folder) gets its write done.
TEST(KnowledgeExtractionE2E, ANestedFormPdfFailsAloneWithinItsBudget) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  e2e::write_text(user / "before.md", "# 之前\n第一份笔记。\n");
  testing_support::write_nested_form_pdf(user / "nested.pdf", 9);
  e2e::write_text(user / "after.md", "# 之后\n第二份笔记。\n");
  auto options = home.options();
  options.env.emplace_back("TAVO_PARSER_BUDGET_SECONDS", "5");

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(options, run));
  auto& s = *run.session;
  const std::string& library = run.library;

  e2e::TavoHome second_home;
  fs::create_directories(knowledge_of(second_home).parent_path());
  fs::create_directory_symlink(knowledge_of(home), knowledge_of(second_home));
  auto second = e2e::Session::start(second_home.options());
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(e2e::wait_for_harness_page(**second));

  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.execute("window.__answer = null;"
                        "window.__TAVO__.invoke('knowledge_import', {libraryId: arguments[0], paths: arguments[1]})"
                        ".then(v => { window.__answer = {value: v}; }, e => { window.__answer = {error: String(e)}; });"
                        "return true;",
                        Json{library, Json{(user / "before.md").string(), (user / "nested.pdf").string(),
                                           (user / "after.md").string()}}));
  ASSERT_TRUE(e2e::poll_until([&] { return !store_lock_free(knowledge_of(home)); }, 20s));
  auto written = invoke_and_wait(**second, "knowledge_library_create", {{"name", "另一份"}, {"description", ""}}, 90s);
  ASSERT_TRUE(written && written->contains("value")) << (written ? written->dump() : written.error());
  EXPECT_EQ((*written)["value"].size(), 2u) << written->dump();

  auto imported = s.wait_for("return window.__answer;", 90s);
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  const std::string timeout = "文字提取超时（5 秒），已停止解析";
  const auto& sources = (*imported)["value"]["sources"];
  for (const char* name : {"before.md", "after.md"}) {
    const auto* source = source_named(sources, name);
    ASSERT_TRUE(source) << name;
    EXPECT_EQ((*source)["status"], "ready") << name;
  }
  const auto* pdf = source_named(sources, "nested.pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ((*pdf)["status"], "failed");
  EXPECT_EQ((*pdf)["summary"], "文本提取失败: " + timeout);
  EXPECT_EQ((*imported)["value"]["warnings"], (Json{"nested.pdf 已保存，但文本提取失败: " + timeout}));
  EXPECT_TRUE(store_lock_free(knowledge_of(home)));

  // Reprocess tries the text step again, and it fails the same way in time.
  auto again = invoke_and_wait(s, "knowledge_source_reprocess", {{"sourceId", (*pdf)["id"]}}, 120s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"error", timeout}}));
  Json listed = listed_sources(s, library);
  const auto* still = source_named(listed, "nested.pdf");
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["summary"], "文本提取失败: " + timeout);
  EXPECT_TRUE(store_lock_free(knowledge_of(home)));
}

// 2,400 pages sharing one dense content stream: the text is refused as soon
// as it passes its budget, and the app never holds it.
TEST(KnowledgeExtractionE2E, ASharedStreamPdfIsRefusedAtItsTextBudget) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto pdf = home.root() / "user" / "shared.pdf";
  fs::create_directories(pdf.parent_path());
  testing_support::write_shared_stream_pdf(pdf, 2400, 600, 400);
  auto options = home.options();
  options.env.emplace_back("TAVO_PARSER_BUDGET_SECONDS", "600");  // the text budget decides, not the time

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(home, options, run));
  auto& s = *run.session;
  const std::string& library = run.library;
  const pid_t app = run.app;
  uint64_t before_kib = status_kib(app, "VmRSS");

  auto imported = invoke_and_wait(s, "knowledge_import", {{"libraryId", library}, {"paths", {pdf.string()}}}, 600s);
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  const auto* source = source_named((*imported)["value"]["sources"], "shared.pdf");
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["status"], "failed");
  EXPECT_EQ((*source)["summary"], "文本提取失败: 文字提取结果超过 32 MB，已停止解析");
  EXPECT_EQ((*source)["charCount"], 0);
  // The peak since the import began, with a wide margin: the text it refused
  // would have been well over a gigabyte here.
  uint64_t peak_kib = status_kib(app, "VmHWM");
  EXPECT_LT(peak_kib, before_kib + 300 * 1024) << "before " << before_kib << " KiB";
}

// A worker killed during its request: the source keeps that reason, not
// "no usable text", for as long as it stays so.
TEST(KnowledgeExtractionE2E, AKilledWorkerIsTheSourcesReason) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto pdf = home.root() / "user" / "nested.pdf";
  fs::create_directories(pdf.parent_path());
  testing_support::write_nested_form_pdf(pdf, 9);

  WithLibrary run;
  ASSERT_NO_FATAL_FAILURE(start_with_library(home, home.options(), run));
  auto& s = *run.session;
  const std::string& library = run.library;
  const pid_t app = run.app;

  ASSERT_TRUE(s.execute("window.__answer = null;"
                        "window.__TAVO__.invoke('knowledge_import', {libraryId: arguments[0], paths: arguments[1]})"
                        ".then(v => { window.__answer = {value: v}; }, e => { window.__answer = {error: String(e)}; });"
                        "return true;",
                        Json{library, Json{pdf.string()}}));
  auto parser = fs::canonical(e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName);
  std::vector<pid_t> workers;
  ASSERT_TRUE(e2e::poll_until([&] { return !(workers = children_running(app, parser)).empty(); }, 30s));
  for (pid_t worker : workers) ::kill(worker, SIGKILL);
  auto imported = s.wait_for("return window.__answer;", 30s);
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());

  const std::string reason = "文本提取失败: 文字提取进程异常结束: signal: 9 (SIGKILL)";
  const auto* source = source_named((*imported)["value"]["sources"], "nested.pdf");
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["status"], "failed");
  EXPECT_EQ((*source)["summary"], reason);
  std::this_thread::sleep_for(6s);  // longer than any warning stays on the page
  Json listed = listed_sources(s, library);
  const auto* later = source_named(listed, "nested.pdf");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["status"], "failed");
  EXPECT_EQ((*later)["summary"], reason);
}

// With the worker program missing, a PDF and a DOCX say so, naming the
// program; once it is back, reprocess reads them.
TEST(KnowledgeExtractionE2E, AMissingWorkerIsNamedAndReprocessRetries) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  testing_support::write_plain_pdf(user / "report.pdf", 3, "Quarterly figures on page");
  e2e::write_text(user / "notes.docx", "not read: the worker is missing");
  const std::string missing = (home.root() / "gone" / "tavo-rizo-parser").string();

  std::string library;
  Json sources;
  {
    auto options = home.options();
    options.env.emplace_back("TAVO_PARSER_BIN", missing);
    WithLibrary run;
    ASSERT_NO_FATAL_FAILURE(start_with_library(options, run));
    auto& s = *run.session;
    library = run.library;
    auto imported = e2e::invoke_from_page(
        s, "knowledge_import",
        {{"libraryId", library}, {"paths", {(user / "report.pdf").string(), (user / "notes.docx").string()}}});
    ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
    sources = (*imported)["value"]["sources"];
  }
  const std::string reason = "文本提取失败: 无法启动文字提取进程 " + missing + ": No such file or directory (os error 2)";
  for (const char* name : {"report.pdf", "notes.docx"}) {
    const auto* source = source_named(sources, name);
    ASSERT_TRUE(source) << name;
    EXPECT_EQ((*source)["status"], "failed") << name;
    EXPECT_EQ((*source)["summary"], reason) << name;
  }

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  Json listed = listed_sources(s, library);
  const auto* pdf = source_named(listed, "report.pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ((*pdf)["summary"], reason);
  auto again = invoke_and_wait(s, "knowledge_source_reprocess", {{"sourceId", (*pdf)["id"]}}, 60s);
  ASSERT_TRUE(again && again->contains("value")) << (again ? again->dump() : again.error());
  const auto* read = source_named((*again)["value"], "report.pdf");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["status"], "ready");
  EXPECT_GT((*read)["chunkCount"].get<int>(), 0);
}

// The libraries on a disk that fills between a file's text and its index:
// the source never reads "ready" without its chunks, says why, and is
// indexed at the next start once there is room.
TEST(KnowledgeExtractionE2E, AFullDiskLeavesTheSourceWaitingForItsIndex) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  e2e::SmallDisk disk(home.root() / "small-disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  auto knowledge = knowledge_of(home);
  fs::create_directories(knowledge);
  fs::create_directories(home.root() / "small-disk" / "libraries");
  fs::create_directory_symlink(home.root() / "small-disk" / "libraries", knowledge / "libraries");
  // The copy and the text fit in the megabyte; the index after them does not.
  std::string text;
  while (text.size() < 330 * 1024) text += "满盘测试的一行文字，检索索引需要比它更多的空间。\n";
  auto notes = home.root() / "user" / "notes.md";
  e2e::write_text(notes, text);

  std::string library, id;
  {
    WithLibrary run;
    ASSERT_NO_FATAL_FAILURE(start_with_library(home.options(), run));
    auto& s = *run.session;
    library = run.library;
    auto imported = e2e::invoke_from_page(s, "knowledge_import", {{"libraryId", library}, {"paths", {notes.string()}}});
    ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
    const auto* source = source_named((*imported)["value"]["sources"], "notes.md");
    ASSERT_TRUE(source);
    id = (*source)["id"];
    EXPECT_EQ((*source)["status"], "needs-index");
    EXPECT_NE((*source)["summary"].get<std::string>().find("No space left on device"), std::string::npos)
        << (*source)["summary"];
    EXPECT_TRUE((*source)["indexRelPath"].is_null());
    EXPECT_EQ((*source)["chunkCount"], 0);
    for (const auto& s2 : (*imported)["value"]["sources"]) {
      if (s2["status"] == "ready") {
        EXPECT_FALSE(s2["indexRelPath"].is_null()) << s2.dump();
      }
    }
  }

  ASSERT_TRUE(disk.grow());
  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  Json indexed;
  EXPECT_TRUE(e2e::poll_until(
      [&] {
        Json listed = listed_sources(s, library);
        const auto* source = source_named(listed, "notes.md");
        if (source) indexed = *source;
        return source && (*source)["status"] == "ready";
      },
      30s))
      << indexed.dump();
  EXPECT_GT(indexed["chunkCount"].get<int>(), 0);
  ASSERT_TRUE(indexed["indexRelPath"].is_string());
  EXPECT_TRUE(fs::is_regular_file(knowledge / indexed["indexRelPath"].get<std::string>()));
}

}  // namespace
