#pragma once
// An app with its account state in a fresh data folder, talking to a fake
// account service on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "support/env_var_guard.h"
#include "support/fake_account_service.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace account_testing {

using testing_support::read_text;
using testing_support::write_text;

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// An xdg-open in `bin` that writes the address it was given to `record`
// (renamed into place, so a reader never sees half of it).
inline void put_browser_stub(const std::filesystem::path& bin, const std::filesystem::path& record) {
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + record.string() + ".part\"\nmv \"" +
                                   record.string() + ".part\" \"" + record.string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

// The file's text once it exists (waits up to 5 s).
inline std::string wait_for_text(const std::filesystem::path& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return read_text(path);
}

inline account::StoredSession session_of(std::string refresh_token, std::string user_id = "u-1") {
  return {std::move(refresh_token), {user_id, user_id + "@example.com", "Ada", std::nullopt}};
}

class AccountFixture : public ::testing::Test {
 protected:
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
