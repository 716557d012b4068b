/*
 * Helpers and a gtest fixture shared by the account tests. The free functions read and write whole
 * files, return a file's permission bits and build a stored session for a given user id. Each
 * fixture gets its own temporary folder as the app's data folder and a fresh AccountState, with
 * the account origin variable pointing at its fake service. store and stored go through the app's
 * own save and load calls.
 */
#pragma once
// An app with its account state in a fresh data folder, talking to a fake
// account service on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "support/env_var_guard.h"
#include "support/fake_account_service.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace account_testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only the permission bits are kept, so a file at mode 0100600 gives 0600; if stat fails, st stays
// zeroed and the result is 0.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

inline account::StoredSession session_of(std::string refresh_token, std::string user_id = "u-1") {
  return {std::move(refresh_token), {user_id, user_id + "@example.com", "Ada", std::nullopt}};
}

class AccountFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order, so service_ exists before origin_guard_ reads its
  // origin; teardown runs in reverse, restoring the variable before the service goes away.
  AccountFixture() : origin_guard_("TAVO_ACCOUNT_ORIGIN", service_.origin()) {
    app_.data_dir_ = dir_.path() / "data";
    app_.states().manage(std::make_shared<account::AccountState>());
  }

  account::AccountState& state() { return account::account_state(app_); }
  std::filesystem::path session_file() const { return dir_.path() / "data" / "account-session.json"; }
  void store(const account::StoredSession& session) { ASSERT_TRUE(account::save_stored_session(app_, session)); }
  std::optional<account::StoredSession> stored() { return account::load_stored_session(app_); }

  testing_support::TempDir dir_;
  testing_support::FakeAccountService service_;
  testing_support::EnvVarGuard origin_guard_;
  testing_support::FakeApp app_;
};

}  // namespace account_testing
