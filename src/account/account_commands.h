#pragma once
// The account's page commands: status, sign-in, sign-out and the console page.
#include "account/account_status.h"
#include "support/result.h"

namespace commands {
class CommandRegistry;
}
namespace platform {
class App;
}

namespace account {

AccountStatus account_status(platform::App& app);

// Local only: voids every account operation under way, forgets the token and
// the stored session, resets what hangs on the account, notifies the pages.
// Fails with "退出登录失败: {}" when the session file cannot be deleted.
[[nodiscard]] support::Status account_logout(platform::App& app);

// Opens "{origin}/console" in the browser; "打开个人中心失败: {}".
[[nodiscard]] support::Status account_open_console(platform::App& app);

// Installs the bodies of account_status, account_login, account_logout and account_open_console.
void register_account_commands(commands::CommandRegistry& table);

}  // namespace account
