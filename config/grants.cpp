#include "config/grants.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/api/builder.h"
#include "zel_server/harness_port.h"

namespace config {
namespace {

using namespace std::string_view_literals;

// The commands of the harness page: the account, gateway, knowledge-center and
// update permission groups, plus window opening and the readiness report.
constexpr std::array kHarnessCommands = {
    // account
    "account_status"sv, "account_login"sv, "account_logout"sv, "account_open_console"sv,
    // gateway
    "gateway_status"sv, "gateway_refresh_wallet"sv,
    // knowledge center
    "knowledge_library_list"sv, "knowledge_library_create"sv, "knowledge_library_delete"sv,
    "knowledge_pick_files"sv, "knowledge_source_list"sv, "knowledge_import"sv, "knowledge_source_read"sv,
    "knowledge_source_preview_path"sv, "knowledge_source_reprocess"sv, "knowledge_source_remove"sv,
    "knowledge_card_list"sv, "knowledge_card_generate"sv, "knowledge_card_remove"sv, "knowledge_query"sv,
    "knowledge_ai_status"sv, "knowledge_ai_settings_save"sv, "knowledge_ocr_install"sv,
    "knowledge_vyra_spaces"sv, "knowledge_vyra_pages"sv, "knowledge_vyra_page"sv, "knowledge_vyra_search"sv,
    // updates
    "update_check"sv, "update_install"sv,
    // windows and readiness
    "open_capability_manager"sv, "open_gateway_media"sv, "open_tavo_zeda_x"sv, "ui_runtime_ready"sv,
};

constexpr std::array kCapabilityAdminCommands = {
    "mcp_list"sv,     "mcp_add"sv,           "mcp_update"sv,        "mcp_remove"sv,
    "skill_list"sv,   "skill_read"sv,        "skill_save"sv,        "skill_set_enabled"sv,
    "skill_remove"sv, "skill_import"sv,      "skill_pick_import_path"sv, "capability_admin_ready"sv,
};

constexpr std::array kMediaCommands = {
    "gateway_media_catalog"sv, "gateway_media_generate"sv, "gateway_media_pause"sv, "gateway_media_query"sv,
    "gateway_media_save"sv,    "gateway_media_tasks"sv,    "gateway_status"sv,
};

constexpr std::array kPermissionOnly = {
    "knowledge_list"sv, "knowledge_read"sv, "knowledge_remove"sv, "open_knowledge_center"sv, "open_vyra_knowledge"sv,
};

// The start page in "main" holds no application command: that grant exists
// only for framework commands, which this application has none of.
const std::array<CommandGrant, 4> kGrants = {{
    {"mcp-admin"sv, PageOrigin::Local, kCapabilityAdminCommands},
    {"main"sv, PageOrigin::Local, {}},
    {"gateway-media"sv, PageOrigin::Local, kMediaCommands},
    {"main"sv, PageOrigin::Harness, kHarnessCommands},
}};

bool origin_matches(PageOrigin origin, std::string_view url) {
  switch (origin) {
    case PageOrigin::Local:
      return platform::is_local_page_url(url);
    case PageOrigin::Harness:
      return !platform::is_local_page_url(url) && is_harness_page_url(url);
  }
  return false;
}

}  // namespace

std::span<const CommandGrant> command_grants() { return kGrants; }

std::span<const std::string_view> permission_only_commands() { return kPermissionOnly; }

bool is_harness_page_url(std::string_view url) {
  auto harness_port = zel_server::current_harness_port();
  if (!harness_port) return false;

  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return false;
  // The authority ends at the first '/', '?' or '#'. Anything else before it
  // (user info, a second colon, a longer host such as "127.0.0.1.evil") makes
  // the port digits fail below.
  std::string_view rest = url.substr(kPrefix.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view port_text = rest.substr(0, end);
  if (port_text.empty() || port_text.size() > 5) return false;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port == *harness_port;
}

bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command) {
  return std::ranges::any_of(kGrants, [&](const CommandGrant& grant) {
    return grant.window == window_label && std::ranges::find(grant.commands, command) != grant.commands.end() &&
           origin_matches(grant.origin, page_url);
  });
}

}  // namespace config
