#pragma once
// The gateway's catalog of media channels, models and prices for the
// signed-in account, and the billing project a generation is charged to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway_media/account_scope.h"
#include "gateway_media/media_state.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

struct CatalogModel {
  std::string id;
  std::string display_name;
  std::string task_type;
  bool test_supported = false;
  std::string billing_unit;
  std::optional<int64_t> media_settlement_usd_micros_per_unit;
  std::optional<int64_t> input_usd_micros_per_million_tokens;
  std::optional<int64_t> output_usd_micros_per_million_tokens;
};

struct Channel {
  std::string name;
  std::vector<CatalogModel> models;
};

struct MediaCatalog {
  std::vector<Channel> data;
  std::string project_id;
  std::string project_name;
  Wallet wallet;
};

// Strict: a missing required member, a wrong type or a price that is not a
// 64-bit integer (or null) fails with the reader's text.
[[nodiscard]] support::Result<MediaCatalog> read_media_catalog(const support::Json& value);
// Every member with its default, keys in ascending byte order.
support::Json catalog_json(const MediaCatalog& catalog);

// Fetches the catalog anew and caches the project's wallet.
[[nodiscard]] support::Result<MediaCatalog> fetch_media_catalog(platform::App& app, const AccountScope& scope);

// The gateway_media_catalog job: {session_key, catalog}.
[[nodiscard]] support::Result<support::Json> media_catalog_command(platform::App& app);

}  // namespace gateway_media
