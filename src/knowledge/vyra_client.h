#pragma once
// The client of the remote knowledge service (Vyra) behind the knowledge
// center's four remote commands. Every request carries the account access
// token, and an answer requested for one account never reaches the page
// after another signed in: the login generation is compared before the
// request and again before the answer is returned.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace commands {
class CommandRegistry;
}
namespace platform {
class App;
}

namespace knowledge {

inline constexpr std::string_view kVyraAccountChangedText = "登录账号已变化，旧的 Vyra 响应已丢弃";

// The most of an answer the client reads: 8 MiB, far above what the
// service's lists, pages and search results take.
inline constexpr size_t kVyraAnswerLimit = 8'388'608;
inline constexpr std::string_view kVyraAnswerTooLargeText = "读取 Vyra 响应失败: 响应超过 8 MiB";

// What the client needs of the account and the deployment.
struct VyraAccount {
  std::function<uint64_t()> generation;
  std::function<support::Result<std::string>()> access_token;
  std::string origin;  // no trailing slash
};

VyraAccount vyra_account(platform::App& app);

[[nodiscard]] support::Status check_account_generation(uint64_t before, uint64_t now);

// GET origin + path (a path under "/api/client/v1/"); any JSON value.
[[nodiscard]] support::Result<nlohmann::json> vyra_get_json(const VyraAccount& account, std::string_view path);

// POST "/api/client/v1/search" with {limit: 20, query: trimmed, spaceId}.
[[nodiscard]] support::Result<nlohmann::json> vyra_search(const VyraAccount& account, std::string_view query,
                                                          const std::optional<std::string>& space_id);

// Installs the bodies of knowledge_vyra_spaces, _pages, _page and _search.
void register_vyra_commands(commands::CommandRegistry& table);

}  // namespace knowledge
