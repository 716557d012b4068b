/*
 * Checks the telemetry module against the fixture's data folder and fake stats server. It covers
 * how the install id is loaded, kept or replaced, the switch file that turns statistics off, and
 * parsing and writing of the pending-update record. It also covers which events a startup batch
 * carries, the exact JSON body and request headers, and which answers mark the first-launch and
 * pending-update files as done. Helpers such as put, slurp, file, data_dir, event_names and
 * eventually come with the fixture. Background sends are followed through wait_for_requests,
 * wait_for_answers and polling. send_telemetry_batch runs on the calling thread, so its file
 * effects can be read right after it returns.
 */
#include "telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "shell/stats_fixture.h"

namespace shell {
namespace {

using testing_support::StatsFixture;
using ::testing::ElementsAre;

class TelemetryTest : public StatsFixture {};

// Fresh ids are exactly 32 lowercase hex digits, which tells a generated id from a kept one below.
bool is_fresh_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Permission bits only; if stat fails, st stays zeroed and the result is 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The table pins the accepted id: 16 to 80 letters, digits, '-' or '_', with surrounding
// whitespace trimmed. 15 or 81 characters, a dot, an inner space, non-ASCII bytes or an empty file
// all lead to a new id.
TEST_F(TelemetryTest, InstallIdIsKeptWhenValidAndReplacedOtherwise) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // none: a fresh id replaces it
  };
  const std::string id16 = "abcdefghijklmnop";
  const std::string id80(80, 'a');
  const std::vector<Case> cases = {
      {id16 + "\n", id16},
      {"  Ab-_09cdefghijklmnopq \t\n", "Ab-_09cdefghijklmnopq"},
      {id80, id80},
      {std::string(15, 'a'), std::nullopt},
      {std::string(81, 'a'), std::nullopt},
      {"abcdefgh.ijklmnopq", std::nullopt},
      {"abcdefghijklmnopq\xC3\xA9", std::nullopt},
      {"abcdefghijklmnopq\xFF", std::nullopt},
      {"abcdefgh ijklmnopq", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(file("telemetry-install-id"), c.content);
    auto identity = telemetry::load_telemetry_identity(app_);
    ASSERT_TRUE(identity);
    if (c.kept) {
      EXPECT_EQ(identity->install_id, *c.kept);
      // A kept id leaves the file byte for byte, trailing whitespace included.
      EXPECT_EQ(slurp(file("telemetry-install-id")), c.content);
    } else {
      EXPECT_TRUE(is_fresh_id(identity->install_id)) << identity->install_id;
      // A replacement is written as the id plus a newline, readable and writable by the owner only
      // (0600).
      EXPECT_EQ(slurp(file("telemetry-install-id")), identity->install_id + "\n");
      EXPECT_EQ(mode_of(file("telemetry-install-id")), 0600u);
    }
    // Both paths are reported whether or not the files exist yet.
    EXPECT_EQ(identity->first_launch_marker, file("telemetry-first-launch-sent"));
    EXPECT_EQ(identity->pending_update_file, file("telemetry-pending-update.json"));
  }
}

TEST_F(TelemetryTest, IdentityIsCreatedOnceAndEvenWithStatisticsOff) {
  put(file("telemetry-disabled"), "disabled\n");
  auto first = telemetry::load_telemetry_identity(app_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_fresh_id(first->install_id));
  auto second = telemetry::load_telemetry_identity(app_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->install_id, first->install_id);
  // Loading the identity twice did not write the first-launch marker.
  EXPECT_FALSE(std::filesystem::exists(file("telemetry-first-launch-sent")));
}

TEST_F(TelemetryTest, NoIdentityWithoutAUsableDataFolder) {
  // Without a data folder there is no identity and no batch, yet statistics still read as on, and
  // recording a pending update returns quietly.
  app_.data_dir_.reset();
  EXPECT_FALSE(telemetry::load_telemetry_identity(app_));
  EXPECT_TRUE(telemetry::is_telemetry_enabled(app_));
  EXPECT_FALSE(telemetry::prepare_startup_report(app_));
  telemetry::record_pending_update(app_, "a", "b");

  put(tmp_.path() / "plain-file", "x");
  // A data folder beneath a regular file cannot be created, so no identity is made.
  app_.data_dir_ = tmp_.path() / "plain-file" / "com.tavowork.mac";
  EXPECT_FALSE(telemetry::load_telemetry_identity(app_));

  // An id that cannot be written is not used.
  app_.data_dir_ = data_dir();
  // A directory where the id file goes can be neither read as an id nor replaced by one.
  std::filesystem::create_directories(file("telemetry-install-id"));
  EXPECT_FALSE(telemetry::load_telemetry_identity(app_));
}

TEST_F(TelemetryTest, AnythingAtTheSwitchPathTurnsStatisticsOff) {
  EXPECT_TRUE(telemetry::is_telemetry_enabled(app_));  // no folder yet
  std::filesystem::create_directories(data_dir());
  EXPECT_TRUE(telemetry::is_telemetry_enabled(app_));
  // Existence alone counts: an empty file turns statistics off, and so does a directory below.
  put(file("telemetry-disabled"), "");
  EXPECT_FALSE(telemetry::is_telemetry_enabled(app_));
  std::filesystem::remove(file("telemetry-disabled"));
  std::filesystem::create_directory(file("telemetry-disabled"));
  EXPECT_FALSE(telemetry::is_telemetry_enabled(app_));
  std::filesystem::remove(file("telemetry-disabled"));
  std::filesystem::create_symlink(tmp_.path() / "nowhere", file("telemetry-disabled"));
  EXPECT_TRUE(telemetry::is_telemetry_enabled(app_));  // the status query follows the link and fails
}

// The object form needs exactly one fromVersion and one toVersion, both strings. Other keys, and
// anything nested in them, duplicates included, are ignored, but a repeated top-level key fails.
// The pair form needs exactly two strings. Whitespace around the value is allowed; trailing text,
// a trailing comma, extra leading bytes and a 0xFF byte in a string are not.
TEST(PendingUpdateTest, AcceptsTheObjectAndPairFormsOnly) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  const std::vector<Case> cases = {
      {R"({"fromVersion":"0.6.2","toVersion":"0.6.3"})", {{"0.6.2", "0.6.3"}}},
      {" \n{\"toVersion\":\"b\",\"x\":[1,{\"y\":null}],\"fromVersion\":\"a\"}\n\t", {{"a", "b"}}},
      {R"({"x":{"k":1,"k":2},"fromVersion":"a","toVersion":"b"})", {{"a", "b"}}},
      {R"(["0.6.2","0.6.3"])", {{"0.6.2", "0.6.3"}}},
      {R"({"fromVersion":"\u00e9\n","toVersion":"b"})", {{"\xC3\xA9\n", "b"}}},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"("0.6.3")", std::nullopt},
      {R"({"fromVersion":"a"})", std::nullopt},
      {R"({"fromVersion":"a","toVersion":"b","fromVersion":"a"})", std::nullopt},
      {R"({"fromVersion":"a","toVersion":3})", std::nullopt},
      {R"({"fromVersion":null,"toVersion":"b"})", std::nullopt},
      {R"({"fromVersion":"a","toVersion":"b"} x)", std::nullopt},
      {R"({"fromVersion":"a","toVersion":"b"}{})", std::nullopt},
      {R"({"fromVersion":"a","toVersion":"b",})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a",2])", std::nullopt},
      {"\xEF\xBB\xBF{\"fromVersion\":\"a\",\"toVersion\":\"b\"}", std::nullopt},
      {"{\"fromVersion\":\"a\xFF\",\"toVersion\":\"b\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = telemetry::parse_pending_update(c.text);
    // ASSERT stops the case on a mismatch, so the dereference below runs only when both sides hold
    // a pair.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->from_version, c.parsed->first);
      EXPECT_EQ(parsed->to_version, c.parsed->second);
    }
  }
}

// Writing needs no install id and ignores the switch; each call replaces the file with compact
// JSON, escaping the quote inside the version.
TEST_F(TelemetryTest, RecordPendingUpdateWritesCompactJsonEvenWithStatisticsOff) {
  put(file("telemetry-disabled"), "disabled\n");
  telemetry::record_pending_update(app_, "0.6.2", "0.6.3\"x");
  EXPECT_EQ(slurp(file("telemetry-pending-update.json")), R"({"fromVersion":"0.6.2","toVersion":"0.6.3\"x"})");
  telemetry::record_pending_update(app_, "0.6.3", "0.7.0");
  EXPECT_EQ(slurp(file("telemetry-pending-update.json")), R"({"fromVersion":"0.6.3","toVersion":"0.7.0"})");
  EXPECT_FALSE(std::filesystem::exists(file("telemetry-install-id")));
}

// first_launch is added while the marker is missing, and update_installed while the pending file
// parses. A pending file that does not parse, such as "{}" or an empty one, adds no event and its
// path is not carried.
TEST_F(TelemetryTest, StartupBatchCarriesWhatIsDue) {
  struct Case {
    bool marker_present;
    std::optional<std::string> pending;
    std::vector<std::string> names;
    bool keeps_pending_path;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, {"app_started", "first_launch"}, false},
      {true, std::nullopt, {"app_started"}, false},
      {false, R"({"fromVersion":"0.6.2","toVersion":"0.6.3"})", {"app_started", "first_launch", "update_installed"}, true},
      {true, R"(["0.6.2","0.6.3"])", {"app_started", "update_installed"}, true},
      {true, "{}", {"app_started"}, false},
      {true, "", {"app_started"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending.value_or("<none>"));
    // Each case starts from an empty folder, so it also gets a new install id, which must match
    // the one stored on disk.
    std::filesystem::remove_all(data_dir());
    if (c.marker_present) put(file("telemetry-first-launch-sent"), "sent\n");
    if (c.pending) put(file("telemetry-pending-update.json"), *c.pending);
    auto batch = telemetry::prepare_startup_report(app_);
    ASSERT_TRUE(batch);
    std::vector<std::string> names;
    for (const auto& e : batch->events) {
      names.push_back(e.name);
      EXPECT_EQ(e.occurred_at, "");
    }
    EXPECT_EQ(names, c.names);
    // The marker path travels with the batch only while the marker is still to be written.
    EXPECT_EQ(batch->first_launch_marker.has_value(), !c.marker_present);
    EXPECT_EQ(batch->pending_update_file.has_value(), c.keeps_pending_path);
    if (c.keeps_pending_path) {
      // update_installed is the last event, after app_started and any first_launch.
      EXPECT_EQ(batch->events.back().properties,
                (telemetry::TelemetryProperties{{"from_version", "0.6.2"}, {"to_version", "0.6.3"}}));
    }
    EXPECT_EQ(batch->install_id, telemetry::load_telemetry_identity(app_)->install_id);
  }
}

// Keys come in a fixed order: installId, context, events. Properties come out in key order, not
// insertion order: to_version was set first but from_version is written first, and "Z" precedes
// "transport" by byte value. An event without properties has no properties key, and the quote and
// newline are escaped.
TEST(TelemetryBodyTest, ExactBytes) {
  telemetry::TelemetryBatch batch;
  batch.install_id = "0123456789abcdef0123456789abcdef";
  batch.events.push_back(telemetry::new_telemetry_event("app_started", {}));
  telemetry::TelemetryProperties props;
  props["to_version"] = "0.7.0";
  props["from_version"] = "0.6.3";
  batch.events.push_back(telemetry::new_telemetry_event("update_installed", props));
  batch.events.push_back(telemetry::new_telemetry_event("mcp_added", {{"transport", "streamable-http"}, {"Z", "\"q\"\n"}}));
  telemetry::TelemetryContext ctx{"0.6.3", "0.1.2-rc.1", "linux", "x86_64", "zh-CN"};
  EXPECT_EQ(telemetry::telemetry_body(batch, ctx),
            R"({"installId":"0123456789abcdef0123456789abcdef",)"
            R"("context":{"appVersion":"0.6.3","harnessVersion":"0.1.2-rc.1","platform":"linux",)"
            R"("architecture":"x86_64","locale":"zh-CN"},)"
            R"("events":[{"name":"app_started","occurredAt":""},)"
            R"({"name":"update_installed","occurredAt":"","properties":{"from_version":"0.6.3","to_version":"0.7.0"}},)"
            R"({"name":"mcp_added","occurredAt":"","properties":{"Z":"\"q\"\n","transport":"streamable-http"}}]})");
}

// The versions are fixed for this build; the architecture follows the compile target.
TEST(TelemetryContextTest, DescribesThisBuild) {
  auto ctx = telemetry::current_telemetry_context();
  EXPECT_EQ(ctx.app_version, "0.6.3");
  EXPECT_EQ(ctx.harness_version, "0.1.2-rc.1");
  EXPECT_EQ(ctx.platform, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(ctx.architecture, "x86_64");
#else
  EXPECT_EQ(ctx.architecture, "aarch64");
#endif
}

// LANG becomes a tag: the part from '.' or '@' on is dropped and '_' becomes '-', so "zh_CN.UTF-8"
// gives "zh-CN". Unset gives "unknown", empty stays empty, and a 0xFF byte gives "unknown". The
// result is cut to 24 characters, not bytes: 25 repeats of the two-byte piece come back as 24.
TEST(TelemetryLocaleTest, FromLang) {
  struct Case {
    const char* lang;
    std::string locale;
  };
  const std::vector<Case> cases = {
      {nullptr, "unknown"},
      {"", ""},
      {"zh_CN.UTF-8", "zh-CN"},
      {"en_US", "en-US"},
      {"C", "C"},
      {"C.UTF-8", "C"},
      {"de_DE.UTF-8@euro", "de-DE"},
      {"aa_bb_cc_dd_ee_ff_gg_hh_ii_jj", "aa-bb-cc-dd-ee-ff-gg-hh-"},
      {"abcdefghijklmnopqrstuvwxyz.UTF-8", "abcdefghijklmnopqrstuvwx"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"zh_CN\xFF.UTF-8", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "<unset>");
    EXPECT_EQ(telemetry::telemetry_locale(c.lang), c.locale);
  }
}

TEST_F(TelemetryTest, RequestShapeAndWhichStatusesCountAsAccepted) {
  // LANG is set so the body's locale can be checked as "zh-CN".
  testing_support::EnvVarGuard lang("LANG", "zh_CN.UTF-8");
  struct Case {
    int status;
    bool accepted;
  };
  // Only 2xx counts as accepted: 299 does, 300 does not.
  const std::vector<Case> cases = {{200, true}, {204, true}, {299, true}, {404, false}, {500, false}, {300, false}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The folder is reset each round so every batch again carries first_launch and
    // update_installed.
    std::filesystem::remove_all(data_dir());
    telemetry::record_pending_update(app_, "0.6.2", "0.6.3");
    auto batch = telemetry::prepare_startup_report(app_);
    ASSERT_TRUE(batch);
    std::string expected_body = telemetry::telemetry_body(*batch, telemetry::current_telemetry_context());
    server_.set_status(c.status);
    telemetry::send_telemetry_batch(std::move(*batch));  // on this thread: every effect is done when it returns

    // The server keeps every request, so the awaited count grows by one each round.
    ASSERT_TRUE(server_.wait_for_requests(++seen));
    auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/events");
    EXPECT_EQ(request.header("User-Agent"), "Tavo-Rizo/0.6.3");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, expected_body);
    EXPECT_THAT(event_names(request), ElementsAre("app_started", "first_launch", "update_installed"));
    EXPECT_NE(request.body.find(R"("locale":"zh-CN")"), std::string::npos);

    // An accepted answer writes the marker and deletes the pending record; any other status leaves
    // both as they were.
    EXPECT_EQ(slurp(file("telemetry-first-launch-sent")), c.accepted ? std::optional<std::string>("sent\n")
                                                                      : std::nullopt);
    EXPECT_EQ(std::filesystem::exists(file("telemetry-pending-update.json")), !c.accepted);
  }
}

// A failed answer records nothing, so first_launch is offered at each start until one answer is
// accepted.
TEST_F(TelemetryTest, FirstLaunchIsOfferedAtEveryStartUntilAccepted) {
  server_.set_status(500);
  telemetry::send_startup_report(app_);
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_THAT(event_names(server_.requests()[0]), ElementsAre("app_started", "first_launch"));
  // The answer is awaited before the next start, so the next batch is prepared only after this one
  // was answered.
  ASSERT_TRUE(server_.wait_for_answers(1));

  // Unreachable service: nothing was recorded, so the next start offers it again.
  telemetry::send_startup_report(app_);
  ASSERT_TRUE(server_.wait_for_requests(2));
  EXPECT_THAT(event_names(server_.requests()[1]), ElementsAre("app_started", "first_launch"));
  ASSERT_TRUE(server_.wait_for_answers(2));

  server_.set_status(204);
  telemetry::send_startup_report(app_);
  ASSERT_TRUE(server_.wait_for_requests(3));
  EXPECT_THAT(event_names(server_.requests()[2]), ElementsAre("app_started", "first_launch"));
  // The marker is written in the background after the answer, so it is polled for rather than read
  // once.
  ASSERT_TRUE(eventually([&] { return slurp(file("telemetry-first-launch-sent")) == "sent\n"; }));

  telemetry::send_startup_report(app_);
  ASSERT_TRUE(server_.wait_for_requests(4));
  EXPECT_THAT(event_names(server_.requests()[3]), ElementsAre("app_started"));

  // Same install id throughout.
  auto id = support::Json::parse(server_.requests()[0].body)["installId"];
  for (const auto& r : server_.requests()) EXPECT_EQ(support::Json::parse(r.body)["installId"], id);
}

TEST_F(TelemetryTest, AcceptedStartupReportRemovesThePendingUpdate) {
  telemetry::record_pending_update(app_, "0.6.2", "0.6.3");
  telemetry::send_startup_report(app_);
  ASSERT_TRUE(server_.wait_for_requests(1));
  auto body = support::Json::parse(server_.requests()[0].body);
  // Index 2: in a fresh folder app_started and first_launch come first.
  EXPECT_EQ(support::dump_json(body["events"][2]),
            R"({"name":"update_installed","occurredAt":"","properties":{"from_version":"0.6.2","to_version":"0.6.3"}})");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(file("telemetry-pending-update.json")); }));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("telemetry-first-launch-sent")); }));
}

TEST_F(TelemetryTest, TrackedEventTouchesNeitherMarkerNorPendingUpdate) {
  telemetry::record_pending_update(app_, "0.6.2", "0.6.3");
  // A tracked event goes out alone, in a batch of its own.
  telemetry::track_telemetry_event(app_, "mcp_added", {{"transport", "streamable-http"}});
  ASSERT_TRUE(server_.wait_for_requests(1));
  auto body = support::Json::parse(server_.requests()[0].body);
  EXPECT_EQ(support::dump_json(body["events"]),
            R"([{"name":"mcp_added","occurredAt":"","properties":{"transport":"streamable-http"}}])");
  ASSERT_TRUE(server_.wait_for_answers(1));
  // A second, synchronous report proves the first thread's effects are over:
  // the pending record is still there and no marker was written.
  auto batch = telemetry::prepare_startup_report(app_);
  ASSERT_TRUE(batch);
  // 3 = app_started, first_launch and update_installed, so the marker is still absent.
  EXPECT_EQ(batch->events.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(file("telemetry-pending-update.json")));
}

TEST_F(TelemetryTest, StatisticsOffSendsNothingAndCreatesNoFiles) {
  put(file("telemetry-disabled"), "disabled\n");
  std::vector<std::string> observed;
  // The observer sees the tracked event even with statistics off; the startup report hands it
  // nothing.
  telemetry::set_telemetry_observer([&](std::string_view name, const telemetry::TelemetryProperties&) { observed.emplace_back(name); });
  telemetry::send_startup_report(app_);
  telemetry::track_telemetry_event(app_, "skill_imported", {});
  // Cleared before observed goes out of scope, since the callback writes to that vector.
  telemetry::set_telemetry_observer(nullptr);
  EXPECT_THAT(observed, ElementsAre("skill_imported"));

  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) entries.push_back(e.path().filename());
  // Only the switch file: no id, marker or pending record was created.
  EXPECT_THAT(entries, ElementsAre("telemetry-disabled"));

  // Switch back on: the next report is the first the service ever sees.
  std::filesystem::remove(file("telemetry-disabled"));
  telemetry::track_telemetry_event(app_, "skill_imported", {});
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(server_.wait_for_answers(1));
  // Exactly one request, so nothing was queued while statistics were off.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_THAT(event_names(server_.requests()[0]), ElementsAre("skill_imported"));
}

// Releases the server after a long while so a caller that wrongly waits for
// the network ends the test with a failure instead of hanging it.
class Watchdog {
 public:
  // The thread waits up to 30 seconds for done_ and marks fired_ on timeout. Either way it
  // releases the server, so destroying the watchdog also lets held answers go.
  explicit Watchdog(testing_support::FakeStatsServer& server)
      : thread_([this, &server] {
          std::unique_lock lock(mutex_);
          // The predicate covers a done_ set before the wait begins and spurious wake-ups.
          if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) fired_ = true;
          server.release();
        }) {}
  // done_ is set under the lock so the thread cannot miss it between its check and its wait.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last, so the mutex, the condition variable and the flags are built before the thread
  // starts running.
  std::thread thread_;
};

// Both calls must return while the server holds every answer: answered() is still 0 after them,
// and a fired watchdog would mean a caller waited on the network.
TEST_F(TelemetryTest, AHangingServiceNeverHoldsTheCaller) {
  server_.set_status(500);  // no file effects after the test ends
  server_.hang();
  {
    Watchdog watchdog(server_);
    telemetry::send_startup_report(app_);
    telemetry::track_telemetry_event(app_, "skill_imported", {});
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(server_.answered(), 0u);
    // The requests still reached the server while it held its answers.
    ASSERT_TRUE(server_.wait_for_requests(2));
  }
  server_.release();
  // Releasing lets both background sends finish before the fixture is torn down.
  ASSERT_TRUE(server_.wait_for_answers(2));
}

}  // namespace
}  // namespace shell
