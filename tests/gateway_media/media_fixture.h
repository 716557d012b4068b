/*
 * Sets up each media test. It provides a temporary data folder and registers the account and media
 * states with the fake app. It stores a session for u-1 with its cached access token, and sets
 * environment variables that aim the gateway at the fixture's fake HTTP service. scope(), state()
 * and the task-file helpers reach the same per-user storage the code under test reads.
 * pending_task builds the task most tests start from.
 */
#pragma once
// A signed-in app with its media state in a fresh data folder, its access
// token cached, and the gateway pointed at a loopback fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/account_fixture.h"
#include "account/account_state.h"
#include "account/stored_session.h"
#include "gateway_media/account_scope.h"
#include "gateway_media/media_state.h"
#include "gateway_media/task_store.h"
#include "support/fake_http_service.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace media_testing {

using account_testing::mode_of;
using account_testing::read_text;
using account_testing::write_text;

inline const std::string kReceipt(64, 'a');

// A pending image task with a receipt.
inline gateway_media::Task pending_task(std::string id, std::string receipt = kReceipt) {
  gateway_media::Task t;
  t.id = std::move(id);
  t.model_id = "img-1";
  t.model_label = "Studio / Image One";
  t.task_type = "image_generation";
  t.project_id = "p-1";
  t.project_name = "Team";
  t.created_at = 100;
  t.receipt = std::move(receipt);
  t.status = "running";
  return t;
}

class MediaFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order, so gateway_ already has a port when gateway_origin_
  // reads its origin. Both variables are set before app_ exists and are restored only after app_
  // is destroyed.
  MediaFixture()
      : gateway_origin_("TAVO_GATEWAY_ORIGIN", gateway_.origin()),
        // Nothing listens there: a token that is not cached cannot be had.
        account_origin_("TAVO_ACCOUNT_ORIGIN", "http://127.0.0.1:9") {
    // App data lives inside the temp folder, so each test starts with no stored tasks.
    app_.data_dir_ = dir_.path() / "data";
    app_.states().manage(std::make_shared<account::AccountState>());
    app_.states().manage(std::make_shared<gateway_media::MediaState>());
    // Both states must be managed before sign_in, which reaches the account state.
    sign_in("u-1");
  }

  void sign_in(const std::string& user_id) {
    account::StoredSession session{"refresh-" + user_id, {user_id, user_id + "@example.com", "Ada", std::nullopt}};
    ASSERT_TRUE(account::save_stored_session(app_, session));
    // Bumping generation marks a change of sign-in. The save test relies on this when it signs in
    // u-2 mid-download.
    account::account_state(app_).generation.fetch_add(1);
    // The token has to be cached because the account origin is unreachable, so it could not be
    // fetched.
    account::cache_access_token(app_, "token-" + user_id);
  }
  void sign_out() {
    account::account_state(app_).generation.fetch_add(1);
    account::clear_access_token(app_);
    ASSERT_TRUE(account::remove_stored_session(app_));
  }

  // value() expects require_media_account to find a signed-in account.
  gateway_media::AccountScope scope() { return gateway_media::require_media_account(app_).value(); }
  gateway_media::MediaState& state() { return gateway_media::media_state(app_); }
  std::filesystem::path task_file(const std::string& user_id = "u-1") {
    return gateway_media::media_task_file(app_, user_id).value();
  }
  std::vector<gateway_media::Task> stored_tasks(const std::string& user_id = "u-1") {
    return gateway_media::read_media_tasks(task_file(user_id)).value();
  }
  void store(const std::vector<gateway_media::Task>& tasks) {
    // Always writes u-1's file, since task_file defaults to u-1.
    ASSERT_TRUE(gateway_media::write_media_tasks(task_file(), tasks));
  }

  testing_support::TempDir dir_;
  testing_support::FakeHttpService gateway_;
  testing_support::EnvVarGuard gateway_origin_;
  testing_support::EnvVarGuard account_origin_;
  testing_support::FakeApp app_;
};

}  // namespace media_testing
