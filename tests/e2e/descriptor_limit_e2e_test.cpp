// The real binary started under a desktop session's descriptor limit (a soft
// 1024 below a higher hard one): it raises its own soft limit for its
// loopback servers, and every child it starts runs under the limit it
// inherited: the guard and the harness, the text worker, the browser opener.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_run.h"
#include "knowledge_parsing/plain_pdf.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "support/descriptor_limit.h"
#include "support/fake_account_service.h"
#include "support/group_members.h"
#include "tavo_app_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

constexpr rlim_t kDesktopLimit = 1024;

std::string soft_open_files(pid_t pid) { return e2e::soft_limit_of(pid, "Max open files"); }

// The children of `parent` that run `binary`.
std::vector<pid_t> children_running(pid_t parent, const fs::path& binary) {
  std::vector<pid_t> out;
  for (pid_t pid : testing_support::processes_running(fs::canonical(binary)))
    if (testing_support::stat_field(pid, 2) == parent) out.push_back(pid);
  return out;
}

TEST(DescriptorLimitE2E, TheAppRaisesItsOwnLimitAndItsChildrenKeepTheInheritedOne) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= kDesktopLimit) GTEST_SKIP() << "no room above 1024";
  const rlim_t raised =
      own.rlim_max == RLIM_INFINITY ? support::kDescriptorLimitCeiling : std::min(own.rlim_max, support::kDescriptorLimitCeiling);

  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  const fs::path opener_limit = home.root() / "opener-limit";
  home.put_tool("xdg-open", "#!/bin/sh\nulimit -Sn > '" + opener_limit.string() + ".part'\nmv '" +
                                opener_limit.string() + ".part' '" + opener_limit.string() + "'\n");
  const fs::path user = home.root() / "user";
  fs::create_directories(user);
  testing_support::write_plain_pdf(user / "one.pdf", 1, "Limits");
  auto options = home.options();
  options.env.emplace_back("TAVO_ACCOUNT_ORIGIN", service.origin());

  // Started as a desktop session starts it: WebDriver, and the app, inherit the lower soft limit.
  rlimit desktop = own;
  desktop.rlim_cur = kDesktopLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  auto started = e2e::Session::start(options);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  const pid_t app = e2e::app_pid_for(home.data());
  ASSERT_GT(app, 0);
  EXPECT_EQ(soft_open_files(app), std::to_string(raised));

  const auto inherited = std::to_string(kDesktopLimit);
  auto guards = children_running(app, e2e::app_binary().parent_path() / "tavo-rizo-guard");
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(soft_open_files(guards[0]), inherited) << "the guard";
  auto harnesses = children_running(guards[0], FAKE_HARNESS_PATH);
  ASSERT_EQ(harnesses.size(), 1u);
  EXPECT_EQ(soft_open_files(harnesses[0]), inherited) << "the harness";

  // A PDF is read by the text worker, which stays a while after its work.
  auto library = e2e::invoke_from_page(s, "knowledge_library_create", {{"name", "资料"}, {"description", ""}});
  ASSERT_TRUE(library && library->contains("value")) << (library ? library->dump() : library.error());
  auto imported = e2e::invoke_from_page(
      s, "knowledge_import",
      {{"libraryId", (*library)["value"][0]["id"]}, {"paths", {(user / "one.pdf").string()}}});
  ASSERT_TRUE(imported && imported->contains("value")) << (imported ? imported->dump() : imported.error());
  auto workers = children_running(app, e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName);
  ASSERT_FALSE(workers.empty());
  for (pid_t worker : workers) EXPECT_EQ(soft_open_files(worker), inherited) << "the text worker";

  auto login = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(login) << login.error();
  std::string opener;
  EXPECT_TRUE(e2e::poll_until([&] { return !(opener = e2e::read_text(opener_limit)).empty(); }, 10s));
  EXPECT_EQ(opener, inherited + "\n") << "the browser opener";
}

}  // namespace
