/*
 * Tests the update check and install commands end to end against a local test server that serves a
 * signed release manifest and package. The fixture points the updater at that server and a test
 * key through environment overrides. It also builds a marked install tree of the running version
 * and moves the install tree and data folder into a temporary directory. Each test publishes a
 * manifest and package, then calls update_check or update_install with a fake app. It then reads
 * back the recorded progress events, the files in the tree and the pending-update record. A
 * successful install ends with the fake app throwing RestartRequested.
 */
#include "app_updates/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app_updates/installer.h"
#include "app_updates/update_fixtures.h"
#include "app_updates/updater.h"
#include "config/updater.h"
#include "telemetry/telemetry.h"
#include "support/files.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace app_updates {
namespace {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeApp;
using update_testing::make_tarball;
using update_testing::Route;
using update_testing::TarEntry;
using update_testing::TestKey;
using update_testing::TestServer;
using update_testing::to_base64;

// A package larger than one server write, so the download has many chunks.
std::string big_package(const std::string& marker) {
  // The filler is random bytes, so compression cannot shrink it and the package stays larger than
  // one server write.
  std::string noise(200000, '\0');
  randombytes_buf(noise.data(), noise.size());
  return make_tarball({{"bin/tavo-rizo", "#!/bin/sh\necho " + marker + "\n", TarEntry::kFile, 0755},
                       {"resources/marker.txt", marker},
                       {"resources/noise.bin", noise}});
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The overrides are set before any command reads them. The installer and data folder are pointed
  // into the temporary directory.
  void SetUp() override {
    ::setenv(kEndpointOverrideVar, server_.url("/latest.json").c_str(), 1);
    ::setenv(kPublicKeyOverrideVar, key_.public_base64().c_str(), 1);
    tree_ = dir_ / "opt/tavo-rizo";
    make_old_tree();
    set_install_tree_for_testing(tree_);
    app_.data_dir_ = dir_ / "data";
  }
  // A marked install tree of the running version.
  void make_old_tree() {
    fs::remove_all(tree_);
    fs::create_directories(tree_ / "bin");
    ASSERT_TRUE(support::write_file(tree_ / "bin" / "tavo-rizo", "old binary", 0755));
    ASSERT_TRUE(support::write_file(tree_ / kInstallMarkName, "installed"));
  }

  // Clears the overrides and the test-only process settings, so one test's tree or transfer limits
  // do not carry into the next.
  void TearDown() override {
    ::unsetenv(kEndpointOverrideVar);
    ::unsetenv(kPublicKeyOverrideVar);
    set_install_tree_for_testing(std::nullopt);
    set_transfer_limits_for_testing(std::nullopt);
  }

  // The manifest names a package only for this platform's key. The signature text is
  // base64-encoded into it, so callers pass the raw signature file.
  void publish_manifest(const std::string& version, const std::string& signature_file = "sig") {
    Json manifest = {{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{platform_key(), {{"url", server_.url("/pkg.tar.gz")},
                                                      {"signature", to_base64(signature_file)}}}}}};
    server_.set("/latest.json", {200, "OK", manifest.dump()});
  }

  // Publishes a signed package for `version` (signed as `signed_version`).
  void publish(const std::string& version, const std::string& package, bool content_length = true,
               const TestKey* signer = nullptr, std::string signed_version = "") {
    // An empty signed_version means the signature covers the published version. Other values let a
    // test sign for a different version than the manifest offers.
    if (signed_version.empty()) signed_version = version;
    const TestKey& k = signer ? *signer : key_;
    // The signed comment carries the version. The install compares it with the offered version, as
    // the refused-package cases show.
    publish_manifest(version, k.sign(package, "timestamp:1765584000 file:pkg.tar.gz version:" + signed_version));
    // Passing false for content_length serves the package without a Content-Length header, so the
    // download total stays unknown.
    server_.set("/pkg.tar.gz", {200, "OK", package, content_length});
  }

  // Every emit the fake app recorded must be an update-progress event; each detail is parsed back
  // into JSON.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& call : app_.calls_of("emit")) {
      EXPECT_EQ(call.label, "tavo-work-update-progress");
      out.push_back(Json::parse(call.detail));
    }
    return out;
  }

  fs::path pending_record() const { return dir_ / "data" / std::string(telemetry::kTelemetryPendingUpdateFile); }

  // Nothing installed means three things: the old binary is intact, no pending-update record
  // exists, and the tree's parent holds only the tree. That last check means no staging or backup
  // folder is left beside it.
  void expect_nothing_installed() const {
    EXPECT_EQ(support::read_file(tree_ / "bin" / "tavo-rizo").value_or(""), "old binary");
    EXPECT_FALSE(fs::exists(pending_record()));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tree_.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"tavo-rizo"});
  }

  TestServer server_;
  TestKey key_;
  testing_support::TempDir dir_;
  fs::path tree_;
  FakeApp app_;
};

// A newer offer is reported along with the current version. Equal, older and pre-release offers
// answer null: 0.6.3+rebuild counts as equal to 0.6.3, and 0.6.3-rc.9 counts as older.
TEST_F(UpdateCommandsTest, CheckComparesTheOfferedVersion) {
  struct Case {
    const char* offered;
    const char* reply;
  } cases[] = {
      {"0.6.4", R"({"version":"0.6.4","currentVersion":"0.6.3"})"},
      {"1.0.0-beta.1", R"({"version":"1.0.0-beta.1","currentVersion":"0.6.3"})"},
      {"0.6.3", "null"},
      {"0.6.3+rebuild", "null"},
      {"0.6.3-rc.9", "null"},
      {"0.6.2", "null"},
      {"0.5.10", "null"},
  };
  for (const auto& c : cases) {
    publish(c.offered, "pkg");
    auto reply = update_check(app_);
    ASSERT_TRUE(reply.has_value()) << c.offered << ": " << reply.error();
    EXPECT_EQ(support::dump_json(*reply), c.reply) << c.offered;
  }
  // A check fetches only the manifest, never the package, and emits no events.
  EXPECT_EQ(server_.hits("/pkg.tar.gz"), 0);  // a check downloads nothing
  EXPECT_TRUE(app_.calls().empty());
}

// Every manifest error carries the check prefix. Messages ending in platform- or field-dependent
// text are matched by prefix only.
TEST_F(UpdateCommandsTest, CheckFailures) {
  struct Case {
    const char* name;
    Route manifest;
    const char* error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"server error", {500, "Internal Server Error", "oops"},
       "检查更新失败: release manifest request failed with status: 500 Internal Server Error"},
      {"missing", {404, "Not Found", ""}, "检查更新失败: release manifest request failed with status: 404 Not Found"},
      {"not json", {200, "OK", "<html>"}, "检查更新失败: the release manifest is not a JSON object"},
      {"bad version", {200, "OK", R"({"version":"v1.0","platforms":{}})"},
       "检查更新失败: the release manifest holds an invalid version: \"v1.0\""},
      {"no version", {200, "OK", R"({"platforms":{}})"}, "检查更新失败: the release manifest has no \"version\" text"},
      {"newer without our platform", {200, "OK", R"({"version":"9.0.0","platforms":{"other-os":{}}})"},
       "检查更新失败: the release manifest offers no package for "},
      {"newer without signature",
       {200, "OK", R"({"version":"9.0.0","platforms":{")" + platform_key() + R"(":{"url":"http://x/"}}})"},
       "检查更新失败: the release manifest's "},
  };
  for (const auto& c : cases) {
    server_.set("/latest.json", c.manifest);
    auto reply = update_check(app_);
    ASSERT_FALSE(reply.has_value()) << c.name;
    std::string_view expected = c.error;
    // Three endings select prefix matching because two of the messages continue past the text
    // given here.
    if (expected.ends_with(": ") || expected.ends_with("for ") || expected.ends_with("'s "))
      EXPECT_TRUE(reply.error().starts_with(expected)) << c.name << ": " << reply.error();
    else
      EXPECT_EQ(reply.error(), expected) << c.name;
  }
}

// Updater::build refuses the plain-http test endpoint while the override variable is unset, and
// accepts a build once it is set. An ftp override or an unusable key fails at updater setup. For
// the install, only the checking event comes before that failure.
TEST_F(UpdateCommandsTest, UpdaterSettingsAreChecked) {
  // The built-in endpoint is an HTTPS address ending in /latest.json.
  ::unsetenv(kEndpointOverrideVar);
  ::unsetenv(kPublicKeyOverrideVar);
  auto builtin = config::updater_settings();
  EXPECT_TRUE(builtin.endpoint.starts_with("https://"));
  EXPECT_TRUE(builtin.endpoint.ends_with("/latest.json"));
  EXPECT_TRUE(Updater::from_config().has_value());
  // Plain http is accepted only from the override.
  EXPECT_FALSE(Updater::build({server_.url("/latest.json"), key_.public_base64()}, "0.6.3").has_value());
  ::setenv(kEndpointOverrideVar, server_.url("/latest.json").c_str(), 1);
  EXPECT_TRUE(Updater::build({builtin.endpoint, key_.public_base64()}, "0.6.3").has_value());

  ::setenv(kEndpointOverrideVar, "ftp://127.0.0.1/latest.json", 1);
  auto reply = update_check(app_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("初始化更新器失败: ")) << reply.error();

  ::setenv(kEndpointOverrideVar, server_.url("/latest.json").c_str(), 1);
  ::setenv(kPublicKeyOverrideVar, "bm90IGEga2V5", 1);
  auto install = update_install(app_);
  ASSERT_FALSE(install.has_value());
  EXPECT_TRUE(install.error().starts_with("初始化更新器失败: ")) << install.error();
  EXPECT_EQ(events().size(), 1u);
}

// An endpoint nothing answers on fails the check with the check prefix.
TEST_F(UpdateCommandsTest, UnreachableServerFailsTheCheck) {
  ::setenv(kEndpointOverrideVar, "http://127.0.0.1:1/latest.json", 1);
  auto reply = update_check(app_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("检查更新失败: ")) << reply.error();
}

// The offer equals the running version, so the install stops after one checking event with total
// and percent null. It downloads nothing and leaves the tree as it was.
TEST_F(UpdateCommandsTest, InstallWithoutNewerVersionEmitsOnlyChecking) {
  publish("0.6.3", "pkg");
  auto reply = update_install(app_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "当前已经是最新版本");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(support::dump_json(events()[0]), R"({"phase":"checking","downloaded":0,"total":null,"percent":null})");
  EXPECT_EQ(server_.hits("/pkg.tar.gz"), 0);
  expect_nothing_installed();
}

// Runs once with and once without Content-Length. The install replaces the tree, writes a pending
// record of the from and to versions, and requests a restart, which the fake app signals by
// throwing. Events go: checking, downloading at 0, strictly rising byte counts ending at the
// package size, verifying, then installing at 100 percent.
TEST_F(UpdateCommandsTest, InstallsRecordsAndRestarts) {
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
    app_.clear_calls();
    // Removing the data folder makes sure the pending record read below comes from this pass.
    fs::remove_all(dir_ / "data");
    std::string package = big_package(content_length ? "new-a" : "new-b");
    publish("0.7.0", package, content_length);

    EXPECT_THROW((void)update_install(app_), FakeApp::RestartRequested);

    EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), content_length ? "new-a" : "new-b");
    auto record = support::read_file(pending_record());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Json::parse(*record), Json::parse(R"({"fromVersion":"0.6.3","toVersion":"0.7.0"})"));

    auto ev = events();
    ASSERT_GE(ev.size(), 6u);  // checking, downloading 0, several chunks, verifying, installing
    const uint64_t n = package.size();
    EXPECT_EQ(support::dump_json(ev[0]), R"({"phase":"checking","downloaded":0,"total":null,"percent":null})");
    EXPECT_EQ(support::dump_json(ev[1]), R"({"phase":"downloading","downloaded":0,"total":null,"percent":null})");
    uint64_t last = 0;
    for (size_t i = 2; i + 2 < ev.size(); ++i) {
      ASSERT_EQ(ev[i]["phase"], "downloading");
      uint64_t downloaded = ev[i]["downloaded"];
      EXPECT_GT(downloaded, last);
      last = downloaded;
      if (content_length) {
        EXPECT_EQ(ev[i]["total"], n);
        // With a known total the percent is the integer floor of downloaded times 100 over total;
        // for example, 100,000 of 200,000 bytes gives 50.
        EXPECT_EQ(ev[i]["percent"], downloaded * 100 / n);
      } else {
        EXPECT_TRUE(ev[i]["total"].is_null());
        EXPECT_TRUE(ev[i]["percent"].is_null());
      }
    }
    EXPECT_EQ(last, n);
    // Verifying reports total and percent as null even when the length was known. Installing
    // reports the byte count as the total, so its percent is 100.
    EXPECT_EQ(ev[ev.size() - 2], Json::parse(fmt::format(
                                     R"({{"phase":"verifying","downloaded":{},"total":null,"percent":null}})", n)));
    EXPECT_EQ(support::dump_json(ev.back()),
              fmt::format(R"({{"phase":"installing","downloaded":{},"total":{},"percent":100}})", n, n));
  }
}

TEST_F(UpdateCommandsTest, RefusedPackagesInstallNothing) {
  TestKey other;
  std::string package = big_package("evil");
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* error;
    bool verifying;  // the download finished, so "verifying" was the last event
  } cases[] = {
      {"package missing", [&] { publish("0.7.0", package); server_.set("/pkg.tar.gz", {404, "Not Found", "gone"}); },
       "下载或安装更新失败: Download request failed with status: 404 Not Found", false},
      {"signed by another key", [&] { publish("0.7.0", package, true, &other); },
       "下载或安装更新失败: the signature was made with another key than the release key", true},
      {"package changed after signing",
       [&] {
         publish("0.7.0", package);
         std::string changed = package;
         // Flipping one bit halfway through keeps the size unchanged, so the download completes
         // and only the signature check fails.
         changed[changed.size() / 2] ^= 1;
         server_.set("/pkg.tar.gz", {200, "OK", changed});
       },
       "下载或安装更新失败: the signature does not match the package", true},
      {"signed for an older version", [&] { publish("0.7.0", package, true, nullptr, "0.6.1"); },
       "下载或安装更新失败: the package signature is not for version 0.7.0", true},
      {"signed for a longer version", [&] { publish("0.7.0", package, true, nullptr, "0.7.0.1"); },
       "下载或安装更新失败: the package signature is not for version 0.7.0", true},
      {"signature not base64", [&] { publish("0.7.0", package); server_.set("/latest.json", {200, "OK",
           Json{{"version", "0.7.0"}, {"platforms", {{platform_key(), {{"url", server_.url("/pkg.tar.gz")},
                                                                      {"signature", "***"}}}}}}.dump()}); },
       "下载或安装更新失败: invalid signature: the manifest's signature is not base64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.clear_calls();
    c.setup();
    auto reply = update_install(app_);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    for (const auto& e : ev) EXPECT_NE(e["phase"], "installing");
    if (c.verifying) {
      EXPECT_EQ(ev.back()["phase"], "verifying");
      EXPECT_EQ(ev.back()["downloaded"], package.size());
    } else {
      // A 404 gives only the checking and downloading-at-0 events, so the error page's body never
      // counts as downloaded bytes.
      ASSERT_EQ(ev.size(), 2u);  // nothing of the error page's body shows as progress
      EXPECT_EQ(ev.back()["phase"], "downloading");
    }
    expect_nothing_installed();
  }
}

// A package without the executable passes verification but fails at the installing step, and the
// old tree stays.
TEST_F(UpdateCommandsTest, FailedInstallKeepsTheOldTree) {
  std::string package = make_tarball({{"resources/marker.txt", "no program"}});
  publish("0.7.0", package);
  auto reply = update_install(app_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "安装更新失败: the update package has no executable bin/tavo-rizo");
  EXPECT_EQ(events().back()["phase"], "installing");
  expect_nothing_installed();
}

// The first install is held at its manifest request, and the loop polls until the server has seen
// it, so the second call overlaps. An install from another fake app is refused at once and records
// no calls, so the lock does not belong to one app. Once the first install ends, a new one runs.
TEST_F(UpdateCommandsTest, SecondInstallWhileOneRunsIsRefused) {
  publish("0.6.3", "pkg");
  Route held{200, "OK", R"({"version":"0.6.3","platforms":{}})"};
  held.hold = true;
  server_.set("/latest.json", held);

  auto first = std::async(std::launch::async, [&] { return update_install(app_); });
  while (server_.hits("/latest.json") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FakeApp other_app;
  auto second = update_install(other_app);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "已有更新正在安装，请稍候");
  EXPECT_TRUE(other_app.calls().empty());

  server_.release();
  auto result = first.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "当前已经是最新版本");
  // Once it ended, the next one runs.
  held.hold = false;
  server_.set("/latest.json", held);
  EXPECT_EQ(update_install(other_app).error(), "当前已经是最新版本");
}

// Without the marker the installer refuses to replace the folder and names it as not made by the
// installer. The unrelated files inside stay as they were.
TEST_F(UpdateCommandsTest, AnUnmarkedFolderIsNeverReplaced) {
  // Installed straight into a shared prefix: the folder above bin/ holds
  // other software too.
  fs::remove(tree_ / kInstallMarkName);
  fs::create_directories(tree_ / "share" / "other-app");
  ASSERT_TRUE(support::write_file(tree_ / "share" / "other-app" / "data.txt", "not ours"));
  publish("0.7.0", big_package("new"));
  auto reply = update_install(app_);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("安装更新失败: ")) << reply.error();
  EXPECT_NE(reply.error().find("is not a folder the installer made"), std::string::npos) << reply.error();
  EXPECT_EQ(support::read_file(tree_ / "share" / "other-app" / "data.txt").value_or(""), "not ours");
  expect_nothing_installed();
}

// A server that trickles fails the transfer once it stays below the
// minimum rate, or once it passes the deadline sized to the package; the
// next install then runs.
TEST_F(UpdateCommandsTest, ATricklingServerCannotHoldTheUpdate) {
  std::string package = big_package("new");
  struct Case {
    const char* name;
    const char* path;
    // For the deadline case, the package's announced size of just over 200,000 bytes at 1 MB/s
    // adds about 0.2 s to the 1 s base; the error reports this as 1 second. Trickling 2000 bytes
    // every 100 ms is only about 20 KB a second, so the transfer cannot finish in time.
    TransferLimits limits;
    size_t trickle_bytes;
    const char* error_start;
    const char* error_part;
  } cases[] = {
      {"manifest below the minimum rate", "/latest.json", {1000, std::chrono::seconds(1)}, 2,
       "检查更新失败: ", "too slow"},
      {"package below the minimum rate", "/pkg.tar.gz", {1000, std::chrono::seconds(1)}, 2,
       "下载或安装更新失败: ", "too slow"},
      // Fast enough for the low-speed limit, too slow for the deadline:
      // 1 s plus the announced size at 1 MB/s.
      {"package past its deadline", "/pkg.tar.gz", {1, std::chrono::seconds(30), std::chrono::seconds(1), 1000000},
       2000, "下载或安装更新失败: ", "did not finish within 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.clear_calls();
    set_transfer_limits_for_testing(c.limits);
    publish("0.7.0", package);
    const bool manifest = std::string_view(c.path) == "/latest.json";
    // The manifest body is a valid manifest padded with 4000 spaces, so the trickle lasts long
    // enough. 2 bytes every 100 ms is 20 bytes a second, under the 1000 minimum.
    Route slow{200, "OK", manifest ? Json{{"version", "0.6.3"}}.dump() + std::string(4000, ' ') : package};
    slow.trickle_bytes = c.trickle_bytes;
    slow.trickle_pause = std::chrono::milliseconds(100);
    server_.set(c.path, slow);

    auto reply = update_install(app_);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << reply.error();
    expect_nothing_installed();

    // Served properly, the next install goes through.
    set_transfer_limits_for_testing(std::nullopt);
    publish("0.7.0", package);
    EXPECT_THROW((void)update_install(app_), FakeApp::RestartRequested);
    EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "new");
    fs::remove_all(dir_ / "data");
    make_old_tree();
  }
}

// progress_percent is downloaded times 100 over total, capped at 100, and null when the total is
// zero or unknown. The product saturates at the uint64 maximum, so kMax of kMax gives kMax/kMax =
// 1. (kMax/100+1) over kMax/100 gives just over 100 and is capped at 100.
TEST(UpdateProgress, PercentRule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t downloaded;
    std::optional<uint64_t> total;
    std::optional<uint64_t> percent;
  } cases[] = {
      {5'000'000, 10'000'000, 50},
      {10'000'000, 10'000'000, 100},
      {9'999'999, 10'000'000, 99},
      {12'000, 10'000, 100},  // past the announced length
      {0, 10, 0},
      {5, 0, std::nullopt},
      {5, std::nullopt, std::nullopt},
      {kMax, kMax, 1},  // the product saturates instead of wrapping
      {kMax / 100 + 1, kMax, 1},
      {kMax / 100 + 1, kMax / 100, 100},
      {kMax, 100, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total.value_or(0);

  FakeApp app;
  // A zero total gives a null percent even when nothing was downloaded either.
  emit_update_progress(app, "installing", 10'000'000, 10'000'000);
  emit_update_progress(app, "installing", 0, 0);
  auto calls = app.calls_of("emit");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "tavo-work-update-progress");
  EXPECT_EQ(calls[0].detail, R"({"phase":"installing","downloaded":10000000,"total":10000000,"percent":100})");
  EXPECT_EQ(calls[1].detail, R"({"phase":"installing","downloaded":0,"total":0,"percent":null})");
}

}  // namespace
}  // namespace app_updates
