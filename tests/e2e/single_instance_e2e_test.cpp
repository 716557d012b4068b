// One copy of the application runs per user: a second start on the same data
// folder hands over to the first (which shows its main window again) and
// ends with status 0, starting no harness and writing no file; the first
// keeps running.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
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

TEST(SingleInstanceE2E, ASecondStartHandsOverAndLeavesEverythingAsItWas) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  fs::path record = home / "harness-record";
  auto env = e2e::app_env(home.path(), record, stats);
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();

  auto first = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "first.log");
  ASSERT_TRUE(first) << first.error();
  e2e::HarnessRecord started;
  ASSERT_TRUE(e2e::poll_until(
      [&] {
        started = e2e::HarnessRecord::read(record);
        return started.page_loaded();
      },
      30s))
      << started.text << (*first)->log_text();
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
  EXPECT_FALSE((*first)->wait_exit(1s)) << "the first copy ended";
  EXPECT_TRUE(e2e::process_alive((*first)->pid()));
}

}  // namespace
