// One copy of the application runs per user: a second start on the same data
// folder hands over to the first (which shows its main window again) and
// ends with status 0, starting no harness and writing no file; the first
// keeps running. A lock file that is not our own is replaced; without the
// lock nothing runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app_run.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "x_windows.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file under the folder with its text and modification time.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path()] = {e2e::read_text(it->path()), it->last_write_time()};
  return out;
}

// A copy started on the display, once its main window loaded the harness page.
struct Running {
  std::unique_ptr<e2e::DirectApp> app;
  e2e::HarnessRecord record;
};

support::Result<Running> start_until_page_loaded(const e2e::VirtualDisplay& display, const e2e::EnvList& env,
                                                 const fs::path& record, const fs::path& log) {
  auto app = e2e::DirectApp::start(display, e2e::app_binary(), env, log);
  if (!app) return support::fail(app.error());
  Running running{std::move(*app), {}};
  bool loaded = e2e::poll_until(
      [&] {
        running.record = e2e::HarnessRecord::read(record);
        return running.record.page_loaded();
      },
      30s);
  if (!loaded) return support::fail(running.record.text + running.app->log_text());
  return running;
}

TEST(SingleInstanceE2E, ASecondStartHandsOverAndLeavesEverythingAsItWas) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  fs::path record = home / "harness-record";
  auto env = e2e::app_env(home.path(), record, stats);
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();

  auto first = start_until_page_loaded(**display, env, record, home / "first.log");
  ASSERT_TRUE(first) << first.error();
  const auto& started = first->record;
  auto harness_home = snapshot(home / "zel");
  ASSERT_FALSE(harness_home.empty()) << "no patch file to compare";
  // Take the main window off the screen, as a window manager does when the
  // user minimises it.
  bool watch_window = e2e::have_xdotool();
  long main = 0;
  auto main_shown = [&] {
    for (const auto& w : e2e::visible_windows((*display)->number()))
      if (w.name == "Tavo Rizo") return w.id;
    return 0L;
  };
  if (watch_window) {
    ASSERT_TRUE(e2e::poll_until([&] { return (main = main_shown()) != 0; }, 10s));
    e2e::on_display((*display)->number(), "xdotool windowunmap " + std::to_string(main));
    ASSERT_TRUE(e2e::poll_until([&] { return main_shown() == 0; }, 5s));
  }

  auto second = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "second.log");
  ASSERT_TRUE(second) << second.error();
  auto status = (*second)->wait_exit(20s);
  ASSERT_TRUE(status) << "the second start is still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << support::exit_status_text(*status);
  EXPECT_EQ((*second)->log_text(), "");  // it reached the first copy
  EXPECT_TRUE(!watch_window || e2e::poll_until([&] { return main_shown() == main; }, 10s))
      << "the first copy did not show its main window";

  // One harness: the record is rewritten by every harness start.
  EXPECT_EQ(e2e::HarnessRecord::read(record).text, started.text);
  EXPECT_TRUE(e2e::process_alive(started.pid));
  EXPECT_EQ(snapshot(home / "zel"), harness_home);
  EXPECT_FALSE(first->app->wait_exit(1s)) << "the first copy ended";
  EXPECT_TRUE(e2e::process_alive(first->app->pid()));
}

constexpr uid_t kOtherUser = 4242;

fs::path data_folder(const testing_support::TempDir& home) { return home / "data" / "com.tavowork.mac"; }

void plant_other_users_lock(const fs::path& lock) {
  fs::create_directories(lock.parent_path());
  testing_support::write_text(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
}

// A start under sudo leaves a lock file of another user; a link may stand in
// its place. Either is replaced, never followed, and the one-copy rule holds.
TEST(SingleInstanceE2E, ALockFileNotOurOwnIsReplacedAndASecondStartStillHandsOver) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
    bool needs_root;
  } cases[] = {
      {"another user's lock file", [](const fs::path& lock, const fs::path&) { plant_other_users_lock(lock); }, true},
      {"a link to a file elsewhere",
       [](const fs::path& lock, const fs::path& elsewhere) {
         fs::create_directories(lock.parent_path());
         fs::create_symlink(elsewhere, lock);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing_support::TempDir home;
    e2e::RefusingPort stats;
    fs::path record = home / "harness-record";
    auto env = e2e::app_env(home.path(), record, stats);
    auto lock = data_folder(home) / "instance.lock";
    auto elsewhere = home / "elsewhere.txt";
    testing_support::write_text(elsewhere, "keep");
    c.plant(lock, elsewhere);
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();

    auto first = start_until_page_loaded(**display, env, record, home / "first.log");
    ASSERT_TRUE(first) << first.error();
    const auto& started = first->record;
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(e2e::read_text(elsewhere), "keep");

    auto second = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "second.log");
    ASSERT_TRUE(second) << second.error();
    auto status = (*second)->wait_exit(20s);
    ASSERT_TRUE(status) << "the second start is still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << support::exit_status_text(*status);
    EXPECT_EQ((*second)->log_text(), "");
    EXPECT_EQ(e2e::HarnessRecord::read(record).text, started.text);
    EXPECT_TRUE(e2e::process_alive(first->app->pid()));
  }
}

// Without the lock nothing runs: one line says why, the status is 1, and no
// harness is started and no file written.
TEST(SingleInstanceE2E, WithoutTheLockItSaysSoAndDoesNotStart) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool held_by_another_user;  // else: no data folder can be named
    const char* says;
  } cases[] = {
      {"a lock of another user, held by its copy", true, "tavo-rizo: cannot take the one-copy lock ("},
      {"no data folder", false, "tavo-rizo: cannot find the data folder ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held_by_another_user && ::geteuid() != 0) continue;
    testing_support::TempDir home;
    e2e::RefusingPort stats;
    fs::path record = home / "harness-record";
    auto env = e2e::app_env(home.path(), record, stats);
    auto lock = data_folder(home) / "instance.lock";
    std::optional<support::Child> holder;
    if (c.held_by_another_user) {
      plant_other_users_lock(lock);
      // flock(1) stands for the other user's running copy.
      support::ProcessSpec spec;
      spec.program = "flock";
      spec.args = {"--close", lock.string(), "sleep", "60"};
      spec.new_process_group = true;
      holder = support::spawn_process(spec).value();
      ASSERT_TRUE(e2e::poll_until(
          [&] {
            int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            return taken;
          },
          5s));
    } else {
      for (auto& [name, value] : env)
        if (name == "HOME" || name == "XDG_DATA_HOME") value = "";
    }
    auto before = snapshot(home.path());
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();

    auto app = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "app.log");
    ASSERT_TRUE(app) << app.error();
    auto status = (*app)->wait_exit(20s);
    if (holder) {
      ::kill(-holder->pid, SIGKILL);
      support::wait_child(*holder);
    }
    ASSERT_TRUE(status) << "it runs without the lock";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << support::exit_status_text(*status);
    std::string log = (*app)->log_text();
    EXPECT_TRUE(log.starts_with(c.says) && log.ends_with("; not starting\n") &&
                log.find('\n') == log.size() - 1)
        << log;
    EXPECT_FALSE(fs::exists(record)) << "a harness was started";
    auto after = snapshot(home.path());
    after.erase(home / "app.log");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_folder(home) / "instance.sock")));
  }
}

}  // namespace
