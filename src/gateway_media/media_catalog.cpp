/*
 * Parses the gateway's media catalog JSON into channels of priced models, turns it back into a
 * page reply, and fetches it for a scoped account. Parsing reads each object's keys in one pass,
 * fails on a present field of the wrong type, requires id and display_name, name and models, and
 * all four catalog fields, and defaults the rest. fetch_media_catalog checks the account after the
 * request and before parsing, then caches the wallet under the scope and project.
 * media_catalog_command checks once more before building the reply with its session key.
 */
#include "gateway_media/media_catalog.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "gateway_media/media_client.h"
#include "gateway_media/sorted_json.h"
#include "support/serde_text.h"

namespace gateway_media {
namespace {

using support::Json;
using support::Result;

Result<std::optional<int64_t>> read_price(const Json& value) {
  // Prices accept null (no price), any signed integer, or an unsigned one up to INT64_MAX; e.g.
  // 9223372036854775808 is rejected as not fitting i64, and floats and strings are rejected too.
  if (value.is_null()) return std::optional<int64_t>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::optional<int64_t>(value.get<int64_t>());
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return std::optional<int64_t>(static_cast<int64_t>(value.get<uint64_t>()));
  return support::fail(support::invalid_type(value, "i64"));
}

Result<CatalogModel> read_model(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "Model"));
  std::optional<std::string> id, display_name, task_type, billing_unit;
  std::optional<bool> test_supported;
  // Nested optionals tell an absent key (outer empty) from a present null (inner empty); both end
  // as no price.
  std::optional<std::optional<int64_t>> media_price, input_price, output_price;
  // Keys not checked below are skipped.
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "id") TRY(support::take_member(key, v, support::read_string, id));
    if (key == "display_name") TRY(support::take_member(key, v, support::read_string, display_name));
    if (key == "task_type") TRY(support::take_member(key, v, support::read_string, task_type));
    if (key == "billing_unit") TRY(support::take_member(key, v, support::read_string, billing_unit));
    if (key == "test_supported") TRY(support::take_member(key, v, support::read_bool, test_supported));
    if (key == "media_settlement_usd_micros_per_unit") TRY(support::take_member(key, v, read_price, media_price));
    if (key == "input_usd_micros_per_million_tokens") TRY(support::take_member(key, v, read_price, input_price));
    if (key == "output_usd_micros_per_million_tokens") TRY(support::take_member(key, v, read_price, output_price));
  }
  if (!id) return support::fail(support::missing_field("id"));
  if (!display_name) return support::fail(support::missing_field("display_name"));
  // A missing task_type or billing_unit becomes an empty string, and a missing test_supported
  // becomes false.
  return CatalogModel{std::move(*id),
                      std::move(*display_name),
                      task_type.value_or(""),
                      test_supported.value_or(false),
                      billing_unit.value_or(""),
                      media_price.value_or(std::nullopt),
                      input_price.value_or(std::nullopt),
                      output_price.value_or(std::nullopt)};
}

template <typename T, typename Read>
Result<std::vector<T>> read_list(const Json& value, Read read) {
  // One bad item fails the whole list, through TRY inside the loop.
  if (!value.is_array()) return support::fail(support::invalid_type(value, "a sequence"));
  std::vector<T> out;
  for (const auto& item : value) out.push_back(TRY(read(item)));
  return out;
}

Result<Channel> read_channel(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "Channel"));
  std::optional<std::string> name;
  std::optional<std::vector<CatalogModel>> models;
  // The list reader is wrapped in a lambda so take_member receives a one-argument reader like
  // read_string.
  auto read_models = [](const Json& v) { return read_list<CatalogModel>(v, read_model); };
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "name") TRY(support::take_member(it.key(), it.value(), support::read_string, name));
    if (it.key() == "models") TRY(support::take_member(it.key(), it.value(), read_models, models));
  }
  if (!name) return support::fail(support::missing_field("name"));
  if (!models) return support::fail(support::missing_field("models"));
  return Channel{std::move(*name), std::move(*models)};
}

nlohmann::json price_json(const std::optional<int64_t>& price) {
  return price ? nlohmann::json(*price) : nlohmann::json(nullptr);
}

}  // namespace

Result<MediaCatalog> read_media_catalog(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "MediaCatalog"));
  std::optional<std::vector<Channel>> data;
  std::optional<std::string> project_id, project_name;
  std::optional<Wallet> wallet;
  auto read_channels = [](const Json& v) { return read_list<Channel>(v, read_channel); };
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "data") TRY(support::take_member(key, it.value(), read_channels, data));
    if (key == "project_id") TRY(support::take_member(key, it.value(), support::read_string, project_id));
    if (key == "project_name") TRY(support::take_member(key, it.value(), support::read_string, project_name));
    if (key == "wallet") TRY(support::take_member(key, it.value(), read_wallet, wallet));
  }
  // All four top-level fields are required; an empty data array is accepted.
  if (!data) return support::fail(support::missing_field("data"));
  if (!project_id) return support::fail(support::missing_field("project_id"));
  if (!project_name) return support::fail(support::missing_field("project_name"));
  if (!wallet) return support::fail(support::missing_field("wallet"));
  return MediaCatalog{std::move(*data), std::move(*project_id), std::move(*project_name), std::move(*wallet)};
}

Json catalog_json(const MediaCatalog& catalog) {
  // Keys in each object are listed alphabetically, and an absent price is written as JSON null, so
  // every model carries all three price keys.
  nlohmann::json channels = nlohmann::json::array();
  for (const auto& channel : catalog.data) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& m : channel.models) {
      models.push_back({{"billing_unit", m.billing_unit},
                        {"display_name", m.display_name},
                        {"id", m.id},
                        {"input_usd_micros_per_million_tokens", price_json(m.input_usd_micros_per_million_tokens)},
                        {"media_settlement_usd_micros_per_unit", price_json(m.media_settlement_usd_micros_per_unit)},
                        {"output_usd_micros_per_million_tokens", price_json(m.output_usd_micros_per_million_tokens)},
                        {"task_type", m.task_type},
                        {"test_supported", m.test_supported}});
    }
    channels.push_back({{"models", std::move(models)}, {"name", channel.name}});
  }
  nlohmann::json out = {{"data", std::move(channels)},
                        {"project_id", catalog.project_id},
                        {"project_name", catalog.project_name},
                        {"wallet", sorted(wallet_json(catalog.wallet))}};
  return reply_json(out);
}

Result<MediaCatalog> fetch_media_catalog(platform::App& app, const AccountScope& scope) {
  auto token = TRY(media_access_token(app, scope));
  // The catalog is requested on the submit path with no body.
  auto outcome = gateway_media_request(token, kSubmitPath, std::nullopt);
  // A request error becomes its user message; the account check follows the request, so a reply
  // arriving after an account change is dropped.
  if (auto* error = std::get_if<MediaRequestError>(&outcome)) return support::fail(media_error_message(*error));
  TRY(ensure_same_account(scope, app));
  auto catalog = read_media_catalog(std::get<MediaResponse>(outcome).body);
  // Any parse error is reported with one fixed message, not the parser's detail.
  if (!catalog) return support::fail("媒体目录格式不完整");
  // An empty project id fails here; the wallet is cached under a key built from the scope and this
  // project id.
  if (catalog->project_id.empty()) return support::fail("网关未返回实际扣费项目");
  media_state(app).put_wallet(wallet_key(scope, catalog->project_id), catalog->wallet);
  return std::move(*catalog);
}

Result<Json> media_catalog_command(platform::App& app) {
  auto scope = TRY(require_media_account(app));
  auto catalog = TRY(fetch_media_catalog(app, scope));
  // Rechecked after the fetch so the reply never pairs one account's catalog with another
  // account's session key.
  TRY(ensure_same_account(scope, app));
  Json out = Json::object();
  out["catalog"] = catalog_json(catalog);
  out["session_key"] = media_session_key(scope);
  return out;
}

}  // namespace gateway_media
