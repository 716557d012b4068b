// Command resolution, the launch command and the process helpers.
#include "zel_server/harness_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "zel_server/bridge_key.h"
#include "zel_server/harness_test_support.h"
#include "zel_server/process_ops.h"

namespace zel_server {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeApp;
using testing_support::TempDir;
using zel_test::ScopedEnv;

// Creates any missing parent folders, then writes a one-byte file, so that a regular file exists
// at path.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Each case sets up ZEL_BIN, the runtime node executable, the wrapper script and the resource
// folder, then checks which command resolve_harness_command picks and what it prints. Reading the
// rows: a non-empty ZEL_BIN wins outright. An empty or unset one falls through to the bundled
// runtime. The bundled runtime is chosen only when the app reports a resource folder, node exists
// and the wrapper is a file rather than a folder. In every other case the program is plain "zel".
TEST(ResolveHarnessCommand, FollowsTheOrderOfSources) {
  struct Case {
    const char* name;
    std::optional<std::string> zel_bin;
    bool node, wrapper, wrapper_is_folder, has_resources;
    // The rows set this only when ZEL_BIN is empty or unset and all three runtime pieces are
    // present.
    bool bundled;  // else "zel" or the ZEL_BIN program
  };
  const Case cases[] = {
      {"ZEL_BIN wins over the runtime", "/opt/zel/bin/zel", true, true, false, true, false},
      {"empty ZEL_BIN falls through", "", true, true, false, true, true},
      {"unset ZEL_BIN, both files", std::nullopt, true, true, false, true, true},
      {"only the runtime executable", std::nullopt, true, false, false, true, false},
      {"only the wrapper", std::nullopt, false, true, false, true, false},
      {"wrapper is a folder", std::nullopt, true, false, true, true, false},
      {"no resource folder", std::nullopt, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeApp app;
    auto resources = dir / "resources";
    fs::create_directories(resources);
    // Without this line the FakeApp reports no resource folder, which is what the last row tests,
    // even though the folder exists on disk.
    if (c.has_resources) app.resources_ = resources;
    if (c.node) touch(dir / "runtime/node/bin/node");
    if (c.wrapper) touch(dir / "runtime/zel/tavo-work-zel-wrapper.mjs");
    // In this row no wrapper file exists, so the check is that a folder at the wrapper's path does
    // not count as the wrapper.
    if (c.wrapper_is_folder) fs::create_directories(dir / "runtime/zel/tavo-work-zel-wrapper.mjs");
    // A std::nullopt row stands for an unset ZEL_BIN, which is kept apart from the empty string
    // used in the second row.
    ScopedEnv bin("ZEL_BIN", c.zel_bin);

    // The bundled choice announces itself on stdout. Capturing stdout lets the test check that
    // exact line, and check that the other paths print nothing.
    testing::internal::CaptureStdout();
    auto command = resolve_harness_command(app);
    std::string printed = testing::internal::GetCapturedStdout();

    if (c.bundled) {
      // The expected paths are built as resources plus "../" without normalizing. This ties the
      // resolver to joining paths this way rather than canonicalizing them.
      auto node = (resources / "../runtime/node/bin/node").string();
      EXPECT_EQ(command.program, node);
      EXPECT_EQ(command.args, std::vector<std::string>{(resources / "../runtime/zel/tavo-work-zel-wrapper.mjs").string()});
      EXPECT_EQ(printed, "[zel] using bundled runtime: " + (resources / "../runtime/node/bin").string() + "\n");
    } else {
      // The empty-ZEL_BIN row is bundled, so the only expectation here other than "zel" is the
      // explicit path of the first row.
      EXPECT_EQ(command.program, c.zel_bin && !c.zel_bin->empty() ? *c.zel_bin : "zel");
      EXPECT_TRUE(command.args.empty());
      EXPECT_EQ(printed, "");
    }
  }
}

// Here node is a symlink to a real file elsewhere. Falling back to "zel" would give no args, so
// exactly one argument, the wrapper, shows that the link was accepted.
TEST(ResolveHarnessCommand, FollowsSymbolicLinksToTheRuntimeFiles) {
  TempDir dir;
  FakeApp app;
  app.resources_ = dir / "resources";
  fs::create_directories(*app.resources_);
  touch(dir / "real/node");
  touch(dir / "runtime/zel/tavo-work-zel-wrapper.mjs");
  fs::create_directories(dir / "runtime/node/bin");
  fs::create_symlink(dir / "real/node", dir / "runtime/node/bin/node");
  ScopedEnv bin("ZEL_BIN", std::nullopt);
  testing::internal::CaptureStdout();
  auto command = resolve_harness_command(app);
  // Output is captured only to keep the bundled-runtime notice out of the test log.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(command.args.size(), 1u);
}

// Rows show that the patch file under ZEL_HOME adds "--patch <path>" right after "web" only when
// it is a regular file. A folder of that name counts as no patch at all.
TEST(BuildHarnessLaunch, ArgumentsAndEnvironment) {
  struct Case {
    const char* name;
    bool patch_file, patch_folder;
    std::vector<std::string> args;  // "<patch>" stands for the patch path
  };
  const Case cases[] = {
      {"no patch", false, false, {"wrapper.mjs", "web", "--no-open", "--port", "43127"}},
      {"patch file", true, false, {"wrapper.mjs", "web", "--patch", "<patch>", "--no-open", "--port", "43127"}},
      {"patch folder", false, true, {"wrapper.mjs", "web", "--no-open", "--port", "43127"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeApp app;
    auto home = dir / "home";
    fs::create_directories(home);
    ScopedEnv zel_home("ZEL_HOME", home.string());
    auto patch = home / "tavo-gateway.patch.yml";
    if (c.patch_file) touch(patch);
    if (c.patch_folder) fs::create_directories(patch);

    // The command's own args come first. Port 43127 then appears as a decimal string after
    // "--port".
    auto spec = build_harness_launch(app, HarnessCommand{"/rt/node", {"wrapper.mjs"}}, 43127);
    std::vector<std::string> expected = c.args;
    for (auto& a : expected)
      if (a == "<patch>") a = patch.string();
    EXPECT_EQ(spec.program, "/rt/node");
    EXPECT_EQ(spec.args, expected);
    EXPECT_TRUE(spec.pipe_stdout);
    EXPECT_TRUE(spec.pipe_stderr);
    EXPECT_TRUE(spec.new_process_group);
    // Expected flags: both output pipes, a fresh process group, and stdin left as is rather than
    // null, with no working folder set.
    EXPECT_TRUE(spec.die_with_parent);
    EXPECT_FALSE(spec.stdin_null);
    EXPECT_FALSE(spec.cwd);
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The environment holds exactly these two pairs, ZEL_HOME and then the local bridge key.
    EXPECT_EQ(spec.env_set, (Env{{"ZEL_HOME", home.string()}, {"TAVO_GATEWAY_LOCAL_API_KEY", local_bridge_key()}}));
  }
  // With the bare "zel" command and no args, the launch args start at "web", and port 0 passes
  // through as "0". No patch file exists under this ZEL_HOME, so there is no "--patch".
  FakeApp app;
  ScopedEnv zel_home("ZEL_HOME", "/tmp/nowhere-home");
  auto automatic = build_harness_launch(app, HarnessCommand{"zel", {}}, 0);
  EXPECT_EQ(automatic.args, (std::vector<std::string>{"web", "--no-open", "--port", "0"}));
}

TEST(LocalBridgeKey, DefaultsToTheThirteenCharacterKey) {
  // An override in the environment changes the key, so the default can only be checked while it is
  // unset.
  if (::getenv("TAVO_LOCAL_BRIDGE_KEY")) GTEST_SKIP() << "overridden in this environment";
  EXPECT_EQ(local_bridge_key(), "loopkey-hatch");
  EXPECT_EQ(local_bridge_key().size(), 13u);
}

TEST(CommandHelpers, PushArgumentsAndReplaceEnvironment) {
  support::ProcessSpec spec;
  // push_command_arg returns the spec, so calls chain. A path argument is stored as its string
  // form.
  push_command_arg(push_command_arg(spec, std::string("a")), fs::path("/b/c"));
  set_command_env(spec, "X", "1");
  set_command_env(spec, "Y", "2");
  // Setting X a second time replaces the earlier pair and moves it to the end, which is why X
  // follows Y in the expected list.
  set_command_env(spec, "X", "3");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"a", "/b/c"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(spec.env_set, (Env{{"Y", "2"}, {"X", "3"}}));
}

// Starts the fake harness as the leader of its own group. FAKE_HARNESS_MODE chooses what it does,
// and FAKE_HARNESS_RECORD names the file it writes tab-separated key/value lines to.
support::Child spawn_group_leader(const fs::path& record, const std::string& mode) {
  support::ProcessSpec spec;
  spec.program = zel_test::fake_harness_path();
  spec.args = {"web", "--no-open", "--port", "0"};
  spec.env_set = {{"FAKE_HARNESS_MODE", mode}, {"FAKE_HARNESS_RECORD", record.string()}, {"FAKE_HARNESS_LIFETIME", "30"}};
  spec.new_process_group = true;
  spec.stdin_null = true;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto child = support::spawn_process(spec);
  EXPECT_TRUE(child);
  return *child;
}

TEST(KillProcessGroup, EndsTheWholeGroupAndReapsTheLeader) {
  TempDir dir;
  auto record = (dir / "record").string();
  auto child = spawn_group_leader(record, "grandchild");
  // The grandchild's pid appears in the record only once the fake harness has written it, so the
  // test polls before reading it.
  ASSERT_TRUE(zel_test::wait_until([&] { return !zel_test::record_values(record, "grandchild").empty(); }));
  pid_t grandchild = std::stoi(zel_test::record_values(record, "grandchild")[0]);
  ASSERT_TRUE(zel_test::process_alive(grandchild));

  // The checks that follow expect this call to reap the leader, leaving a wait status, and to
  // close both of its pipes.
  kill_process_group(child);

  EXPECT_TRUE(child.wait_status);
  EXPECT_EQ(child.stdout_fd, -1);
  EXPECT_EQ(child.stderr_fd, -1);
  // The grandchild is not this process's child, so the test polls for its end rather than waiting
  // for it.
  EXPECT_TRUE(zel_test::wait_until([&] { return !zel_test::process_alive(grandchild); }))
      << "the grandchild in the same group is gone";
}

// The leader exits with status 3 and is reaped before kill_process_group runs, so its group no
// longer exists. The call must still close the pipes and keep the status that was already
// recorded.
TEST(KillProcessGroup, ReapsAChildWhoseGroupIsAlreadyGone) {
  TempDir dir;
  auto child = spawn_group_leader((dir / "record").string(), "exit-silent");
  ASSERT_TRUE(zel_test::wait_until([&] { return support::try_reap(child); }));
  kill_process_group(child);
  ASSERT_TRUE(child.wait_status);
  EXPECT_EQ(support::exit_status_text(*child.wait_status), "exit status: 3");
  EXPECT_EQ(child.stdout_fd, -1);
}

}  // namespace
}  // namespace zel_server
