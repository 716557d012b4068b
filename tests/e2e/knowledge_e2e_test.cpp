// The knowledge center's library and source commands as the harness page
// calls them: a library is made, files are picked with the chooser and
// imported, and a source's text is read back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app_run.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "knowledge_parsing/plain_pdf.h"
#include "support/process.h"
#include "tavo_app_session.h"

namespace {

using support::Json;

TEST(KnowledgeE2E, CreateLibraryPickImportAndRead) {
  // Each test skips rather than fails when e2e::missing_tools returns a non-empty reason, and that
  // reason becomes the skip message.
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto notes = home.root() / "user" / "读书笔记.md";
  e2e::write_text(notes, "# 第一章\n知识库从这里开始。\n");
  auto folder = home.root() / "user" / "folder";
  std::filesystem::create_directories(folder);
  // The chooser is primed with a file and then a folder, so the pick returns both in that order
  // and the import must deal with a path that is not a file.
  home.put_chooser({notes, folder});

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  auto harness = e2e::wait_for_harness_page(s);
  ASSERT_TRUE(harness) << harness.error();

  // Records a non-fatal failure that names the command when no reply came, then returns an empty
  // Json, so the later contains() checks fail with a dump instead of dereferencing an absent
  // reply.
  auto call = [&](const std::string& command, const Json& args) {
    auto reply = e2e::invoke_from_page(s, command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : Json();
  };

  auto created = call("knowledge_library_create", {{"name", "读书"}, {"description", ""}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  // Creation answers with the whole library list, and a fresh home has no other library, so the
  // one entry at index 0 is the new library.
  ASSERT_EQ(created["value"].size(), 1u);
  std::string library = created["value"][0]["id"];
  EXPECT_EQ(created["value"][0]["name"], "读书");
  EXPECT_EQ(created["value"][0]["sourceCount"], 0);

  auto picked = call("knowledge_pick_files", Json::object());
  // The reply must hold exactly the primed paths, in the primed order, and nothing else.
  ASSERT_EQ(picked, (Json{{"value", {notes.string(), folder.string()}}}));

  auto imported = call("knowledge_import", {{"libraryId", library}, {"paths", picked["value"]}});
  ASSERT_TRUE(imported.contains("value")) << imported.dump();
  // Two paths went in but one source comes out: the folder yields only the warning checked next.
  ASSERT_EQ(imported["value"]["sources"].size(), 1u);
  EXPECT_EQ(imported["value"]["warnings"], (Json{"已跳过非文件项目: " + folder.string()}));
  const auto& source = imported["value"]["sources"][0];
  EXPECT_EQ(source["name"], "读书笔记.md");
  EXPECT_EQ(source["status"], "ready");

  auto text = call("knowledge_source_read", {{"sourceId", source["id"]}});
  // Reading the source returns the same text that was written to the file at the start.
  EXPECT_EQ(text, (Json{{"value", "# 第一章\n知识库从这里开始。\n"}}));
  // The store is the app's own, under its data folder.
  EXPECT_TRUE(std::filesystem::exists(home.data() / "com.tavowork.mac" / "knowledge" / "catalog.json"));

  // An id that has the usual shape but was never issued gets an error reply rather than no reply,
  // so the helper records no failure.
  auto missing = call("knowledge_source_read", {{"sourceId", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(missing, (Json{{"error", "知识来源不存在"}}));
}

namespace fs = std::filesystem;

// The libraries folder is made a symlink to a folder outside the data folder before the app first
// starts, so the app finds the link already in place.
TEST(KnowledgeE2E, LibrariesMovedToAnotherDiskImportThroughTheirLink) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  // The user moved the libraries to another disk and left a link behind.
  auto knowledge = home.data() / "com.tavowork.mac" / "knowledge";
  auto disk = home.root() / "other-disk" / "libraries";
  fs::create_directories(knowledge);
  fs::create_directories(disk);
  fs::create_directory_symlink(disk, knowledge / "libraries");
  auto notes = home.root() / "user" / "笔记.md";
  e2e::write_text(notes, "# 第一章\n搬到另一块磁盘的知识库。\n");

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  auto created = e2e::invoke_from_page(s, "knowledge_library_create", {{"name", "读书"}, {"description", ""}});
  ASSERT_TRUE(created && created->contains("value")) << (created ? created->dump() : created.error());
  std::string library = (*created)["value"][0]["id"];
  auto imported = e2e::invoke_from_page(s, "knowledge_import", {{"libraryId", library}, {"paths", {notes.string()}}});
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  EXPECT_EQ((*imported)["value"]["warnings"], Json::array());
  ASSERT_EQ((*imported)["value"]["sources"].size(), 1u);
  const auto& source = (*imported)["value"]["sources"][0];
  EXPECT_EQ(source["status"], "ready");
  // Each recorded path is taken as rooted at the knowledge folder, for example
  // "libraries/<id>/files/…". Joining it to disk's parent resolves it in the link's target, so the
  // check proves the copy, text and index landed on the other disk.
  for (const char* key : {"storageRelPath", "contentRelPath", "indexRelPath"})
    EXPECT_TRUE(fs::is_regular_file(disk.parent_path() / source[key].get<std::string>())) << key;
  auto text = e2e::invoke_from_page(s, "knowledge_source_read", {{"sourceId", source["id"]}});
  EXPECT_EQ(text.value_or(Json()), (Json{{"value", "# 第一章\n搬到另一块磁盘的知识库。\n"}}));
  // The import must leave the link in place rather than replace it with a real folder.
  EXPECT_TRUE(fs::is_symlink(knowledge / "libraries"));
}

// Uses the error_code overload, so a missing folder yields an empty set instead of throwing; the
// polls below can run before the import has created the folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
  return out;
}

// The file names the catalog records in one folder of a library.
std::set<std::string> recorded_in(const fs::path& knowledge, const std::string& folder) {
  std::set<std::string> out;
  // The catalog is read again on every call, so a poll sees the app's latest write.
  auto catalog = Json::parse(e2e::read_text(knowledge / "catalog.json"));
  for (const auto& source : catalog["sources"]) {
    for (const char* key : {"storageRelPath", "contentRelPath", "indexRelPath"}) {
      // A key that is not a string, such as a null index path, is skipped and adds no name.
      if (!source[key].is_string()) continue;
      fs::path relative = source[key].get<std::string>();
      // A path counts for `folder` when its parent's last component equals it, so
      // "libraries/x/files/a.md" counts for "files".
      if (relative.parent_path().filename() == folder) out.insert(relative.filename().string());
    }
  }
  return out;
}

// A large import is killed with SIGKILL partway through. After a restart, each of the library's
// folders must hold only the files the catalog records, and further imports must keep it that way.
TEST(KnowledgeE2E, AnImportKilledPartWayLeavesOnlyRecordedFilesOnceTheAppStartsAgain) {
  using namespace std::chrono_literals;
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto knowledge = home.data() / "com.tavowork.mac" / "knowledge";
  std::string line = "知识库里的一行文字，足够长，让每个文件的复制、提取和索引都要花些时间。\n";
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += line;
  Json many = Json::array();
  for (int i = 0; i < 50; ++i) {
    auto path = home.root() / "user" / ("part-" + std::to_string(i) + ".md");
    e2e::write_text(path, text);
    many.push_back(path.string());
  }
  auto kept = home.root() / "user" / "kept.md";
  e2e::write_text(kept, "# 保留\n已经记录的来源。\n");

  std::string library;
  fs::path files;
  {
    auto started = e2e::Session::start(home.options());
    ASSERT_TRUE(started) << started.error();
    auto& s = **started;
    ASSERT_TRUE(e2e::wait_for_harness_page(s));
    auto created = e2e::invoke_from_page(s, "knowledge_library_create", {{"name", "读书"}, {"description", ""}});
    ASSERT_TRUE(created && created->contains("value")) << (created ? created->dump() : created.error());
    library = (*created)["value"][0]["id"];
    files = knowledge / "libraries" / library / "files";
    // kept.md is imported to completion first, so the catalog holds exactly one recorded source
    // that must survive the kill.
    auto first = e2e::invoke_from_page(s, "knowledge_import", {{"libraryId", library}, {"paths", {kept.string()}}});
    ASSERT_TRUE(first && first->contains("value")) << (first ? first->dump() : first.error());

    // The big import starts; the page never sees its end.
    ASSERT_TRUE(s.execute("window.__TAVO__.invoke('knowledge_import', {libraryId: arguments[0], paths: arguments[1]});"
                          "return true;",
                          Json{library, many}));
    // The files folder already holds kept.md's copy, so four names mean at least three copies from
    // the big import have appeared.
    ASSERT_TRUE(e2e::poll_until([&] { return names_in(files).size() >= 4; }, 60s)) << "the import never started";
    pid_t app = e2e::app_pid_for(home.data());
    ASSERT_GT(app, 0);
    // SIGKILL cannot be caught, so the app gets no chance to tidy up and leaves its partial files
    // behind.
    ASSERT_EQ(::kill(app, SIGKILL), 0);
    // The test waits until the old process is gone so that the restart never meets it still
    // running.
    ASSERT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(app); }, 10s));
  }
  // Copies, texts and indexes that nothing records.
  ASSERT_GT(names_in(files).size(), recorded_in(knowledge, "files").size());
  // The catalog still records only kept.md, so the killed import recorded none of its sources.
  ASSERT_EQ(recorded_in(knowledge, "files").size(), 1u);

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  // Within 20 s of the restart, each of the three folders must hold exactly the names the catalog
  // records. Unrecorded copies, texts and indexes must all be gone, and recorded ones must remain.
  for (const char* folder : {"files", "content", "index"}) {
    auto folder_path = knowledge / "libraries" / library / folder;
    EXPECT_TRUE(e2e::poll_until([&] { return names_in(folder_path) == recorded_in(knowledge, folder); }, 20s))
        << folder << ": " << names_in(folder_path).size() << " files";
  }
  EXPECT_FALSE(fs::exists(knowledge / "catalog.json.tmp"));

  auto again = e2e::invoke_from_page(s, "knowledge_import",
                                     {{"libraryId", library}, {"paths", {many[0], many[1]}}});
  ASSERT_TRUE(again && again->contains("value")) << (again ? again->dump() : again.error());
  // The reply lists the library's whole source list: kept.md plus the two parts imported again
  // gives 3.
  EXPECT_EQ((*again)["value"]["sources"].size(), 3u);
  EXPECT_EQ(names_in(files), recorded_in(knowledge, "files"));
}


// The text worker's size once loaded and waiting (VmSize, KiB).
uint64_t idle_parser_size_kib() {
  // Runs the worker with one end of a Unix socket pair as its stdio and sends it one request for a
  // nonexistent image. It then waits for any reply up to 1 MiB, so the worker's VmSize is read
  // only after it has loaded and answered. Any failed step (socketpair, spawn, write or read)
  // leaves the result at 0.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  support::ProcessSpec spec;
  spec.program = (e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName).string();
  spec.args = {std::string(knowledge_parsing::kParserProtocol)};
  spec.stdio_socket = pair[1];
  auto child = support::spawn_process(spec);
  ::close(pair[1]);
  uint64_t size_kib = 0;
  if (child && knowledge_parsing::write_message(pair[0], {"image-header", "", "/nonexistent.png"}) &&
      knowledge_parsing::read_message(pair[0], 1 << 20)) {
    // std::stoull skips the spaces after "VmSize:" and stops at " kB", which leaves the bare KiB
    // count.
    std::istringstream status(e2e::read_text("/proc/" + std::to_string(child->pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) size_kib = std::stoull(line.substr(7));
  }
  ::close(pair[0]);
  if (child) support::wait_child(*child);
  return size_kib;
}

// The text worker under an address-space limit a little above its size, as
// the page threads of a 4,000-page PDF once met it inside the app: the import
// completes (on fewer threads) or that file's extraction fails with its text;
// the app lives on and answers.
TEST(KnowledgeE2E, AnImportWithTheTextWorkerUnderAnAddressSpaceLimit) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  // The limit is applied by running the worker through prlimit, so the test skips when prlimit is
  // missing.
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not found";
  e2e::TavoHome home;
  auto pdf = home.root() / "user" / "long-report.pdf";
  fs::create_directories(pdf.parent_path());
  testing_support::write_plain_pdf(pdf, 4000, "Line on page");
  // The worker's size is measured on this machine rather than fixed, so the limit follows the
  // build in use.
  uint64_t size_kib = idle_parser_size_kib();
  ASSERT_GT(size_kib, 0u);
  auto parser = e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName;
  // The wrapper caps the worker's address space at its idle size plus 8 MiB, in bytes: an idle
  // 200,000 KiB gives (200,000 + 8,192) × 1024 = 213,188,608. exec replaces the shell, so the
  // app's child is the limited worker itself.
  home.put_tool("limited-parser", "#!/bin/sh\nexec prlimit --as=" + std::to_string((size_kib + 8 * 1024) * 1024) +
                                      " '" + parser.string() + "' \"$@\"\n");
  auto options = home.options();
  // TAVO_PARSER_BIN makes the app start the wrapper instead of the worker that sits beside its
  // binary.
  options.env.emplace_back("TAVO_PARSER_BIN", (home.bin() / "limited-parser").string());

  auto started = e2e::Session::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  pid_t app = e2e::app_pid_for(home.data());
  ASSERT_GT(app, 0);
  auto created = e2e::invoke_from_page(s, "knowledge_library_create", {{"name", "报告"}, {"description", ""}});
  ASSERT_TRUE(created && created->contains("value")) << (created ? created->dump() : created.error());
  std::string library = (*created)["value"][0]["id"];

  auto imported = e2e::invoke_from_page(s, "knowledge_import", {{"libraryId", library}, {"paths", {pdf.string()}}});
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  const auto& sources = (*imported)["value"]["sources"];
  ASSERT_EQ(sources.size(), 1u) << imported->dump();
  // Either outcome passes. A ready source must contain the last page's text, and otherwise the
  // warnings must carry the extraction-failure text for this file.
  if (sources[0]["status"] == "ready") {
    auto text = e2e::invoke_from_page(s, "knowledge_source_read", {{"sourceId", sources[0]["id"]}});
    ASSERT_TRUE(text && text->contains("value")) << (text ? text->dump() : text.error());
    EXPECT_NE((*text)["value"].get<std::string>().find("Line on page 4000"), std::string::npos);
  } else {
    EXPECT_NE((*imported)["value"]["warnings"].dump().find("long-report.pdf 已保存，但文本提取失败: 文字提取"),
              std::string::npos)
        << imported->dump();
  }
  // The app must still be running and still answer a plain list command after the limited worker's
  // import.
  EXPECT_TRUE(e2e::process_alive(app));
  auto listed = e2e::invoke_from_page(s, "knowledge_library_list", Json::object());
  EXPECT_TRUE(listed && listed->contains("value")) << (listed ? listed->dump() : listed.error());
}

// The app's own size (VmSize, KiB); 0 when it is gone.
uint64_t process_size_kib(pid_t pid) {
  std::istringstream status(e2e::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
  return 0;
}

// Sets the soft address-space limit of a running process.
bool limit_address_space(pid_t pid, const std::string& soft) {
  // The trailing colon after the value sets only the soft limit and leaves the hard limit alone;
  // prlimit's output is discarded and only its exit status counts.
  std::string command = "prlimit --pid " + std::to_string(pid) + " --as=" + soft + ": >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The app itself under an address-space limit a little above its size (a
// desktop's memory limit, a sandbox): a 4,000-page PDF's import answers, as
// imported or saying memory ran out; the app lives on and a search answers;
// once the limit is gone the next import and search work, and what was
// imported before is whole.
TEST(KnowledgeE2E, AnImportWithTheAppUnderAnAddressSpaceLimit) {
  using namespace std::chrono_literals;
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not found";
  e2e::TavoHome home;
  auto user = home.root() / "user";
  fs::create_directories(user);
  testing_support::write_plain_pdf(user / "short.pdf", 10, "Short line");
  testing_support::write_plain_pdf(user / "long-report.pdf", 4000, "Line on page");
  e2e::write_text(user / "after.md", "# 之后\n内存回来以后导入的笔记。\n");

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  pid_t app = e2e::app_pid_for(home.data());
  ASSERT_GT(app, 0);
  auto call = [&](const std::string& command, const Json& args) {
    auto reply = e2e::invoke_from_page(s, command, args);
    // No failure is recorded here: a missing reply becomes {"unanswered": error}, so the test can
    // assert on it and report whether the app was still alive.
    return reply ? *reply : Json{{"unanswered", reply.error()}};
  };
  auto created = call("knowledge_library_create", {{"name", "报告"}, {"description", ""}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  std::string library = created["value"][0]["id"];
  auto small = call("knowledge_import", {{"libraryId", library}, {"paths", {(user / "short.pdf").string()}}});
  ASSERT_TRUE(small.contains("value")) << small.dump();
  // A small PDF is imported before the limit, so a finished source exists whose search and text
  // must survive it.
  ASSERT_EQ(small["value"]["sources"][0]["status"], "ready") << small.dump();

  uint64_t size_kib = process_size_kib(app);
  ASSERT_GT(size_kib, 0u);
  // The limit is the app's current VmSize plus 48 MiB, in bytes: 1,000,000 KiB gives (1,000,000 +
  // 49,152) × 1024 = 1,074,331,648.
  ASSERT_TRUE(limit_address_space(app, std::to_string((size_kib + 48 * 1024) * 1024)));
  auto big = call("knowledge_import", {{"libraryId", library}, {"paths", {(user / "long-report.pdf").string()}}});
  ASSERT_FALSE(big.contains("unanswered")) << big.dump() << "\nthe app alive: " << e2e::process_alive(app);
  // A value reply must list the PDF as ready, or as failed or needs-index with a summary that
  // mentions running out of memory. An error reply must mention the same shortage.
  if (big.contains("value")) {
    const Json* pdf = nullptr;
    for (const auto& source : big["value"]["sources"])
      if (source["name"] == "long-report.pdf") pdf = &source;
    ASSERT_TRUE(pdf) << big.dump();
    if ((*pdf)["status"] != "ready") {
      EXPECT_TRUE((*pdf)["status"] == "failed" || (*pdf)["status"] == "needs-index") << big.dump();
      EXPECT_NE((*pdf)["summary"].get<std::string>().find("内存不足"), std::string::npos) << big.dump();
    }
  } else {
    EXPECT_NE(big["error"].get<std::string>().find("内存不足"), std::string::npos) << big.dump();
  }
  // The pause lets a crash that happens after the reply show up before liveness is checked.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(e2e::process_alive(app)) << "the app ended under the limit";
  auto found = e2e::search_through_mcp(home.patch_file(), "Short line");
  // Under the limit the search may return a result or an error; it only has to answer.
  EXPECT_TRUE(found.contains("result") || found.contains("error")) << found.dump();
  EXPECT_TRUE(e2e::process_alive(app));

  // Memory is back.
  ASSERT_TRUE(limit_address_space(app, "unlimited"));
  auto after = call("knowledge_import", {{"libraryId", library}, {"paths", {(user / "after.md").string()}}});
  ASSERT_TRUE(after.contains("value")) << after.dump();
  std::map<std::string, std::string> statuses;
  // Maps each listed source's name to its status; a name missing from the list reads back as an
  // empty string through operator[], so the checks below fail instead of throwing.
  for (const auto& source : after["value"]["sources"]) statuses[source["name"]] = source["status"];
  EXPECT_EQ(statuses["short.pdf"], "ready") << after.dump();
  EXPECT_EQ(statuses["after.md"], "ready") << after.dump();
  // Each query must find its own file: "Short line" must hit short.pdf, and the other query must
  // hit after.md.
  for (const char* query : {"Short line", "内存回来以后导入的笔记"}) {
    auto hits = e2e::search_through_mcp(home.patch_file(), query);
    EXPECT_NE(hits.dump().find(query == std::string("Short line") ? "short.pdf" : "after.md"), std::string::npos)
        << query << ": " << hits.dump();
  }
  // Every source still marked ready, including any imported under the limit, must read back a
  // value.
  for (const auto& source : after["value"]["sources"]) {
    if (source["status"] != "ready") continue;
    auto text = call("knowledge_source_read", {{"sourceId", source["id"]}});
    EXPECT_TRUE(text.contains("value")) << source["name"] << ": " << text.dump();
  }
}

}  // namespace
