// The real binary updates itself: the program installed by the install rule
// into a prefix shared with other software, a signed package of a newer
// version served on loopback, the install triggered from the harness page,
// and the restart into the new tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app_run.h"
#include "app_updates/update_fixtures.h"  // its loopback server only
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

// Runs a tool to its end; its standard error when it fails.
support::Status run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto run = support::run_and_capture(program, args);
  if (!run) return support::fail(program + ": " + support::os_error_text(run.error()));
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0)
    return support::fail(program + " failed: " + support::exit_status_text(run->wait_status) + "\n" + run->err);
  return {};
}

// bin/ (the program, its harness guard and its text worker) and resources/,
// the shape of an update package.
void make_install_tree(const fs::path& tree) {
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "resources");
  for (const char* program : {"tavo-rizo", "tavo-rizo-guard", "tavo-rizo-parser"}) {
    fs::copy_file(e2e::app_binary().parent_path() / program, tree / "bin" / program);
    fs::permissions(tree / "bin" / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  }
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string to_base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  std::string stat = e2e::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // ") S <ppid> ..."
  return std::atoi(stat.c_str() + paren + 4);
}

bool has_tool(const std::string& name) {
  auto run = support::run_and_capture("sh", {"-c", "command -v " + name});
  return run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Renames inside one folder, as inotify reports them: "+name" arrived,
// "-name" left.
class MoveWatch {
 public:
  explicit MoveWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
  }
  ~MoveWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? ev->name : "";
        if (ev->mask & IN_MOVED_TO) out.push_back("+" + name);
        if (ev->mask & IN_MOVED_FROM) out.push_back("-" + name);
        if (ev->mask & IN_DELETE) out.push_back("x" + name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

TEST(UpdateE2E, InstallsTheSignedPackageAndRestartsIntoIt) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  if (!has_tool("minisign")) GTEST_SKIP() << "minisign not found on PATH";
  if (!has_tool("cmake")) GTEST_SKIP() << "cmake not found on PATH";
  testing_support::TempDir home;
  // A prefix shared with other software and with our own data folder, as
  // ~/.local is; an interrupted update left a staging folder beside the tree,
  // and another program a folder of a look-alike name, not marked.
  const fs::path prefix = home / ".local";
  const std::vector<fs::path> others = {prefix / "bin" / "other-tool", prefix / "lib" / "other" / "libother.so",
                                        prefix / "share" / "other-app" / "data.txt",
                                        prefix / "share" / "com.tavowork.mac" / "user-file.txt",
                                        prefix / "lib" / "tavo-rizo.update-0123456789ab" / "not-ours.txt"};
  for (const auto& f : others) write_text(f, "keep " + f.filename().string());
  const fs::path leftover = prefix / "lib" / "tavo-rizo.update-fedcba987654";
  write_text(leftover / "bin" / "tavo-rizo", "half unpacked");
  write_text(leftover / ".tavo-rizo-install-tree", "");
  ASSERT_TRUE(run_tool("cmake", {"--install", TAVO_TEST_BINARY_DIR, "--prefix", prefix.string()}));
  const fs::path tree = prefix / "lib" / "tavo-rizo";
  ASSERT_EQ(fs::read_symlink(prefix / "bin" / "tavo-rizo"), "../lib/tavo-rizo/bin/tavo-rizo");
  ASSERT_TRUE(fs::is_regular_file(tree / ".tavo-rizo-install-tree"));

  // The package: the same tree plus a marker, signed for version 0.7.0.
  const fs::path staged = home / "staged";
  make_install_tree(staged);
  std::ofstream(staged / "resources" / "version-marker") << "0.7.0\n";
  const fs::path package = home / "tavo-rizo-0.7.0.tar.gz";
  ASSERT_TRUE(run_tool("tar", {"-czf", package.string(), "-C", staged.string(), "bin", "resources"}));
  const fs::path pub = home / "release.pub", key = home / "release.key", sig = home / "package.minisig";
  ASSERT_TRUE(run_tool("minisign", {"-G", "-W", "-f", "-p", pub.string(), "-s", key.string()}));
  ASSERT_TRUE(run_tool("minisign", {"-S", "-s", key.string(), "-m", package.string(), "-x", sig.string(), "-t",
                                    "timestamp:1765584000 file:tavo-rizo-0.7.0.tar.gz version:0.7.0"}));

  update_testing::TestServer server;
  const std::string package_path = "/tavo-rizo-0.7.0.tar.gz";
  Json manifest = {{"version", "0.7.0"},
                   {"notes", "test release"},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms",
                    {{platform_key(),
                      {{"url", server.url(package_path)},
                       {"signature", to_base64(e2e::read_text(sig))}}}}}};
  server.set("/latest.json", {.body = manifest.dump()});
  server.set(package_path, {.body = e2e::read_text(package)});

  e2e::RefusingPort stats;
  const fs::path record_path = home / "harness-record";
  auto env = e2e::app_env(home.path(), record_path, stats);
  for (auto& [name, value] : env)
    if (name == "XDG_DATA_HOME") value = (prefix / "share").string();
  env.emplace_back("TAVO_UPDATE_ENDPOINT", server.url("/latest.json"));
  env.emplace_back("TAVO_UPDATE_PUBKEY", to_base64(e2e::read_text(pub)));
  // The harness page asks for the install once; a failure comes back as a request.
  env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT",
                   "window.__TAVO__.invoke('update_install', {}).then("
                   "v => fetch('/install-replied?' + encodeURIComponent(JSON.stringify(v))),"
                   "e => fetch('/install-failed?' + encodeURIComponent(String(e))));");
  env.emplace_back("FAKE_HARNESS_SCRIPT_ONCE", (home / "install-asked").string());

  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  MoveWatch moves(prefix / "lib");
  // Started through the link, as a user does.
  auto app = e2e::DirectApp::start(**display, prefix / "bin" / "tavo-rizo", env, home / "app.log");
  ASSERT_TRUE(app) << app.error();
  const pid_t app_pid = (*app)->pid();

  e2e::HarnessRecord first;
  ASSERT_TRUE(e2e::poll_until(
      [&] {
        first = e2e::HarnessRecord::read(record_path);
        return first.page_loaded();
      },
      30s))
      << first.text << (*app)->log_text();
  ASSERT_TRUE(fs::exists(home / "install-asked")) << "the page did not get its script";

  // The harness record is rewritten when the restarted app starts its harness.
  // A reply means no restart: the page reports it back as a request.
  e2e::HarnessRecord second;
  std::string answered;
  bool restarted = e2e::poll_until(
      [&] {
        second = e2e::HarnessRecord::read(record_path);
        for (const auto& r : second.requests)
          if (r.starts_with("/install-")) answered = percent_decode(r);
        return !answered.empty() || (second.pid > 0 && second.pid != first.pid && second.page_loaded());
      },
      60s);
  ASSERT_EQ(answered, "") << (*app)->log_text();
  ASSERT_TRUE(restarted) << "record:\n" << second.text << "\nlog:\n" << (*app)->log_text();

  EXPECT_EQ(server.hits(package_path), 1);
  EXPECT_EQ(e2e::read_text(tree / "resources" / "version-marker"), "0.7.0\n");
  auto pending = Json::parse(e2e::read_text(prefix / "share" / "com.tavowork.mac" / "telemetry-pending-update.json"),
                             nullptr, false);
  EXPECT_EQ(pending, (Json{{"fromVersion", "0.6.3"}, {"toVersion", "0.7.0"}}));
  // The first harness was stopped; the second belongs to the same app process
  // (through its guard), now running the program of the new tree.
  EXPECT_FALSE(e2e::process_alive(first.pid));
  EXPECT_EQ(parent_of(parent_of(second.pid)), app_pid);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app_pid) + "/exe", ec), tree / "bin" / "tavo-rizo");
  // Everything else under the prefix is still there; of the swap and of the
  // interrupted update nothing is left beside the tree.
  for (const auto& f : others) EXPECT_EQ(e2e::read_text(f), "keep " + f.filename().string()) << f;
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(prefix / "lib")) beside.push_back(entry.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"other", "tavo-rizo", "tavo-rizo.update-0123456789ab"}));
  EXPECT_TRUE(fs::is_regular_file(tree / ".tavo-rizo-install-tree"));
  EXPECT_EQ(fs::read_symlink(prefix / "bin" / "tavo-rizo"), "../lib/tavo-rizo/bin/tavo-rizo");
  // The swap was one exchange: the new tree arrived at the tree's name in the
  // same step as the old one left it for the staging name, so there was never
  // a moment without a tree (two renames report the old tree leaving first);
  // then the old tree was deleted, and the interrupted update's folder too.
  auto events = moves.take();
  std::vector<std::string> renames;
  for (const auto& e : events)
    if (e[0] != 'x') renames.push_back(e);
  ASSERT_EQ(renames.size(), 4u) << testing::PrintToString(events);
  const std::string staging = renames[0].substr(1);
  EXPECT_TRUE(staging.starts_with("tavo-rizo.update-")) << staging;
  EXPECT_EQ(renames, (std::vector<std::string>{"-" + staging, "+tavo-rizo", "-tavo-rizo", "+" + staging}));
  EXPECT_NE(std::find(events.begin(), events.end(), "x" + staging), events.end()) << testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "xtavo-rizo.update-fedcba987654"), events.end());

  // The new process is a working app: SIGTERM ends it and its harness.
  ASSERT_EQ(::kill(app_pid, SIGTERM), 0);
  auto status = (*app)->wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (status ? support::exit_status_text(*status) : "still running");
  EXPECT_FALSE(e2e::process_alive(second.pid));
}

}  // namespace
