/*
 * Tests the per-user task file and the helpers around it. These are load_media_tasks and
 * store_media_task, the JSON form from task_json, the in-flight guards from begin_media_operation,
 * the account scope helpers, sanitize_request_id and task_needs_query. MediaFixture supplies the
 * temp folder, the app, sign-in, and store/stored_tasks/task_file. Files sit in
 * data/gateway-media, named by the user digest. A store writes a ".tmp" file beside the task file,
 * and a damaged file is refused by both load and store and left untouched.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway_media/account_scope.h"
#include "gateway_media/media_fixture.h"
#include "gateway_media/task_store.h"

namespace {

using gateway_media::Task;
using media_testing::MediaFixture;
using media_testing::pending_task;

class TaskStoreTest : public MediaFixture {};

// Loading before any store gives an empty list and creates the folder with mode 0700.
TEST_F(TaskStoreTest, MissingFileIsAnEmptyListAndTheFolderIsOwnerOnly) {
  auto tasks = gateway_media::load_media_tasks(app_, "u-1");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_TRUE(tasks->empty());
  auto folder = dir_.path() / "data" / "gateway-media";
  EXPECT_EQ(media_testing::mode_of(folder), 0700u);
  // The file is named by the digest, never by the id itself.
  EXPECT_EQ(task_file().filename().string(), gateway_media::user_digest("u-1") + ".json");
  // The digest of a fixed input is pinned, so a change in hashing, which would rename every user's
  // file, fails here.
  EXPECT_EQ(gateway_media::user_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The stored text must be one compact line, with keys in a fixed order and a null for an unset
// cost. The file mode is 0600 and no ".tmp" file is left behind.
TEST_F(TaskStoreTest, WrittenFileIsCompactOwnerOnlyAndReadsBack) {
  auto task = pending_task("t-1");
  task.result.images = {{"https://cdn.example.com/a.png", ""}};
  task.result.billing_units = 2;
  store({task});
  EXPECT_EQ(stored_tasks(), std::vector<Task>{task});
  EXPECT_EQ(media_testing::mode_of(task_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(task_file()).replace_extension("tmp")));
  std::string text = media_testing::read_text(task_file());
  EXPECT_TRUE(text.starts_with(R"([{"id":"t-1","model_id":"img-1","model_label":)")) << text;
  EXPECT_NE(text.find(R"("result":{"project_id":"","task_status":"","billing_status":"","billing_unit":"",)"
                      R"("billing_units":2,"cost_usd_micros":null,)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// A symlink and then a hard link to a user file are planted at the temporary name. Each store must
// replace that name rather than write through it, leaving the victim's text unchanged and no link
// behind.
TEST_F(TaskStoreTest, ALinkAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  store({pending_task("t-1")});
  auto temp = std::filesystem::path(task_file()).replace_extension("tmp");
  auto victim = dir_.path() / "victim";
  for (bool hard : {false, true}) {
    media_testing::write_text(victim, "the user's own file");
    if (hard)
      std::filesystem::create_hard_link(victim, temp);
    else
      std::filesystem::create_symlink(victim, temp);
    ASSERT_TRUE(gateway_media::store_media_task(app_, "u-1", pending_task(hard ? "t-3" : "t-2")));
    EXPECT_EQ(media_testing::read_text(victim), "the user's own file") << hard;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp))) << hard;
    std::filesystem::remove(victim);
  }
  // Each round stored a new id after "t-1", so the file ends with three tasks.
  EXPECT_EQ(stored_tasks().size(), 3u);
}

TEST_F(TaskStoreTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  std::string good = gateway_media::task_json(pending_task("t-1")).dump();
  // without() removes a key. with() inserts a second copy of a key in front of the first, giving a
  // duplicate key.
  auto without = [&](const std::string& key) {
    auto value = gateway_media::task_json(pending_task("t-1"));
    value.erase(key);
    return "[" + value.dump() + "]";
  };
  auto with = [&](const std::string& key, const std::string& raw) {
    auto text = good;
    auto at = text.find("\"" + key + "\":");
    text.insert(at, fmt::format("\"{}\":{},", key, raw));
    return "[" + text + "]";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The replace lengths 11, 16 and 10 are the lengths of the matched texts "\"notice\":\"\"",
  // "\"created_at\":100" and "\"result\":{".
  const Case cases[] = {
      {"not json", "[{"},
      {"object at top", good},
      {"trailing text", "[" + good + "] x"},
      {"missing notice", without("notice")},
      {"missing result", without("result")},
      {"duplicate key", with("status", "\"queued\"")},
      {"null string", "[" + std::string(good).replace(good.find("\"notice\":\"\""), 11, "\"notice\":null") + "]"},
      {"negative number", "[" + std::string(good).replace(good.find("\"created_at\":100"), 16, "\"created_at\":-1") + "]"},
      {"result not object", "[" + std::string(good).replace(good.find("\"result\":{"), 10, "\"result\":[],\"x\":{") + "]"},
  };
  // For each damage, load and store both return kDamagedFileText, and the file keeps its exact
  // bytes, so a store never overwrites a file it could not read.
  for (const auto& c : cases) {
    media_testing::write_text(task_file(), c.text);
    auto loaded = gateway_media::load_media_tasks(app_, "u-1");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), gateway_media::kDamagedFileText) << c.name;
    auto stored = gateway_media::store_media_task(app_, "u-1", pending_task("t-2"));
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error(), gateway_media::kDamagedFileText) << c.name;
    EXPECT_EQ(media_testing::read_text(task_file()), c.text) << c.name;
  }
}

// An empty result object reads as default ResultData, an unknown top-level key is ignored, and
// trailing whitespace is accepted, unlike the trailing text refused above.
TEST_F(TaskStoreTest, EmptyResultObjectReadsAsDefaultsAndUnknownKeysAreSkipped) {
  auto value = gateway_media::task_json(pending_task("t-1"));
  value["result"] = support::Json::object();
  value["extra"] = 5;
  media_testing::write_text(task_file(), "[" + value.dump() + "]  \n");
  auto tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].result, gateway_media::ResultData{});
}

// When loaded, a "submitting" task with no receipt shows "unknown" with kRecoveryNotice. While a
// submission guard for the user is held, it still shows "submitting". Loading does not rewrite the
// file.
TEST_F(TaskStoreTest, SubmissionWithoutReceiptReadsUnknownOnlyWhileNoSubmissionRuns) {
  auto lost = pending_task("t-1", "");
  lost.status = "submitting";
  lost.notice = "提交中；请勿重复生成";
  store({lost});
  auto tasks = gateway_media::load_media_tasks(app_, "u-1").value();
  EXPECT_EQ(tasks[0].status, "unknown");
  EXPECT_EQ(tasks[0].notice, gateway_media::kRecoveryNotice);
  {
    auto guard = gateway_media::begin_media_operation(state().submissions_in_flight, "u-1").value();
    EXPECT_EQ(gateway_media::load_media_tasks(app_, "u-1").value()[0].status, "submitting");
  }
  // The file itself keeps "submitting".
  EXPECT_EQ(stored_tasks()[0].status, "submitting");
}

// Storing an existing id replaces it at the same index but keeps the stored paused flag, so the
// update's false is ignored. A new id is appended at the end.
TEST_F(TaskStoreTest, StoreReplacesInPlaceKeepingPausedAndAppendsNewIds) {
  auto first = pending_task("t-1");
  first.paused = true;
  store({first, pending_task("t-2")});
  auto update = pending_task("t-1");
  update.status = "succeeded";
  update.paused = false;
  ASSERT_TRUE(gateway_media::store_media_task(app_, "u-1", update));
  ASSERT_TRUE(gateway_media::store_media_task(app_, "u-1", pending_task("t-3")));
  auto tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, "t-1");
  EXPECT_EQ(tasks[0].status, "succeeded");
  EXPECT_TRUE(tasks[0].paused);
  EXPECT_EQ(tasks[2].id, "t-3");
}

// A second guard on the same key is refused. Moving the first guard into a scoped object and
// letting it go frees the key.
TEST_F(TaskStoreTest, InFlightGuardRefusesASecondHolderUntilDropped) {
  auto first = gateway_media::begin_media_operation(state().queries_in_flight, "u-1:t-1");
  ASSERT_TRUE(first);
  auto second = gateway_media::begin_media_operation(state().queries_in_flight, "u-1:t-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "该操作已在进行，请勿重复提交");
  { auto dropped = std::move(*first); }
  EXPECT_TRUE(gateway_media::begin_media_operation(state().queries_in_flight, "u-1:t-1"));
}

// The scope records the user and a generation. Signing in again, even as the same user, makes
// ensure_same_account fail and changes the session key, whose form is digest, colon, generation.
// After sign-out, require_media_account fails.
TEST_F(TaskStoreTest, AccountScopeFollowsSignInsAndSignOuts) {
  auto before = scope();
  EXPECT_TRUE(gateway_media::ensure_same_account(before, app_));
  std::string key = gateway_media::media_session_key(before);
  EXPECT_EQ(key, gateway_media::user_digest("u-1") + ":" + std::to_string(before.generation));
  sign_in("u-1");
  EXPECT_EQ(gateway_media::ensure_same_account(before, app_).error(), gateway_media::kAccountChangedText);
  EXPECT_NE(gateway_media::media_session_key(scope()), key);
  sign_out();
  EXPECT_EQ(gateway_media::require_media_account(app_).error(), "请先登录 Tavo Rizo");
}

TEST(TaskRecord, SanitizeAndNeedsQuery) {
  // Letters, digits, ':', '.', '_' and '-' are kept. Spaces, '/' and the non-ASCII byte are
  // dropped, and the result is cut to 200 characters.
  EXPECT_EQ(gateway_media::sanitize_request_id("a b/c:d.e_f-g\xE4"), "abc:d.e_f-g");
  EXPECT_EQ(gateway_media::sanitize_request_id(std::string(300, 'x')).size(), 200u);
  struct Case {
    std::string receipt, billing;
    bool needs;
  };
  // A query is needed only when there is a receipt and billing is empty or "reserved".
  const Case cases[] = {{"r", "", true},          {"r", "reserved", true}, {"r", "settled", false},
                        {"r", "released", false}, {"r", "review", false},  {"", "", false}};
  for (const auto& c : cases) {
    Task t;
    t.receipt = c.receipt;
    t.result.billing_status = c.billing;
    EXPECT_EQ(gateway_media::task_needs_query(t), c.needs) << c.receipt << "/" << c.billing;
  }
}

}  // namespace
