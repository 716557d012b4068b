/*
 * Converts task records and result data to and from JSON. The writers emit every field, with
 * absent numbers as null. The readers walk an object's members and skip unknown keys. A stored
 * task must have every field, while result data, which is also read from gateway answers, defaults
 * any missing field. It also cleans identifier text and decides whether a task still needs
 * polling.
 */
#include "gateway_media/task_record.h"

#include "support/serde_text.h"

namespace gateway_media {
namespace {

using support::Json;
using support::Result;

Json optional_u64(const std::optional<uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Result<std::optional<uint64_t>> read_optional_u64(const Json& value) {
  // Null becomes an empty optional; any other value must read as a u64, or the read fails.
  if (value.is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(support::read_u64(value)));
}

Result<Image> read_image(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "Image"));
  std::optional<std::string> url, data_url;
  // Keys other than url and data_url are skipped, and a missing one becomes an empty string.
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "url") TRY(support::take_member(it.key(), it.value(), support::read_string, url));
    if (it.key() == "data_url") TRY(support::take_member(it.key(), it.value(), support::read_string, data_url));
  }
  return Image{url.value_or(""), data_url.value_or("")};
}

Result<std::vector<Image>> read_images(const Json& value) {
  if (!value.is_array()) return support::fail(support::invalid_type(value, "a sequence"));
  std::vector<Image> images;
  // One bad image fails the whole list.
  for (const auto& item : value) images.push_back(TRY(read_image(item)));
  return images;
}

}  // namespace

Json image_json(const Image& image) {
  Json out = Json::object();
  out["url"] = image.url;
  out["data_url"] = image.data_url;
  return out;
}

// Every field is written, so read_result_data reads this output back to the same values.
Json result_json(const ResultData& r) {
  Json images = Json::array();
  for (const auto& image : r.images) images.push_back(image_json(image));
  Json out = Json::object();
  out["project_id"] = r.project_id;
  out["task_status"] = r.task_status;
  out["billing_status"] = r.billing_status;
  out["billing_unit"] = r.billing_unit;
  out["billing_units"] = optional_u64(r.billing_units);
  out["cost_usd_micros"] = optional_u64(r.cost_usd_micros);
  out["upstream_request_id"] = r.upstream_request_id;
  out["upstream_task_id"] = r.upstream_task_id;
  out["upstream_response_id"] = r.upstream_response_id;
  out["error_code"] = r.error_code;
  out["images"] = std::move(images);
  out["video_url"] = r.video_url;
  out["available"] = r.available;
  return out;
}

// The receipt is included here; task_reply removes it before a task reaches the page.
Json task_json(const Task& t) {
  Json out = Json::object();
  out["id"] = t.id;
  out["model_id"] = t.model_id;
  out["model_label"] = t.model_label;
  out["task_type"] = t.task_type;
  out["project_id"] = t.project_id;
  out["project_name"] = t.project_name;
  out["created_at"] = t.created_at;
  out["receipt"] = t.receipt;
  out["gateway_request_id"] = t.gateway_request_id;
  out["http_request_id"] = t.http_request_id;
  out["status"] = t.status;
  out["paused"] = t.paused;
  out["last_query"] = t.last_query;
  out["result"] = result_json(t.result);
  out["notice"] = t.notice;
  return out;
}

Result<ResultData> read_result_data(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "ResultData"));
  std::optional<std::string> project_id, task_status, billing_status, billing_unit, upstream_request_id,
      upstream_task_id, upstream_response_id, error_code, video_url;
  // The outer optional records whether the key appeared and the inner one holds a null; absent and
  // null both end up as no value.
  std::optional<std::optional<uint64_t>> billing_units, cost;
  std::optional<std::vector<Image>> images;
  std::optional<bool> available;
  // Each string field is read through this name-to-slot table. A field added to ResultData needs
  // an entry here and a default below.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"project_id", &project_id},
      {"task_status", &task_status},
      {"billing_status", &billing_status},
      {"billing_unit", &billing_unit},
      {"upstream_request_id", &upstream_request_id},
      {"upstream_task_id", &upstream_task_id},
      {"upstream_response_id", &upstream_response_id},
      {"error_code", &error_code},
      {"video_url", &video_url},
  };
  // A key that matches nothing is skipped, so extra keys in an answer do not fail the read.
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    for (const auto& [name, slot] : texts)
      if (key == name) TRY(support::take_member(key, it.value(), support::read_string, *slot));
    if (key == "billing_units") TRY(support::take_member(key, it.value(), read_optional_u64, billing_units));
    if (key == "cost_usd_micros") TRY(support::take_member(key, it.value(), read_optional_u64, cost));
    if (key == "images") TRY(support::take_member(key, it.value(), read_images, images));
    if (key == "available") TRY(support::take_member(key, it.value(), support::read_bool, available));
  }
  // Missing fields default to empty text, no value, no images and available false.
  ResultData r;
  r.project_id = project_id.value_or("");
  r.task_status = task_status.value_or("");
  r.billing_status = billing_status.value_or("");
  r.billing_unit = billing_unit.value_or("");
  r.billing_units = billing_units.value_or(std::nullopt);
  r.cost_usd_micros = cost.value_or(std::nullopt);
  r.upstream_request_id = upstream_request_id.value_or("");
  r.upstream_task_id = upstream_task_id.value_or("");
  r.upstream_response_id = upstream_response_id.value_or("");
  r.error_code = error_code.value_or("");
  r.images = images.value_or(std::vector<Image>{});
  r.video_url = video_url.value_or("");
  r.available = available.value_or(false);
  return r;
}

Result<Task> read_task(const Json& value) {
  const Json* object = TRY(support::read_struct(value, "Task"));
  std::optional<std::string> id, model_id, model_label, task_type, project_id, project_name, receipt,
      gateway_request_id, http_request_id, status, notice;
  std::optional<uint64_t> created_at, last_query;
  std::optional<bool> paused;
  std::optional<ResultData> result;
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"id", &id},
      {"model_id", &model_id},
      {"model_label", &model_label},
      {"task_type", &task_type},
      {"project_id", &project_id},
      {"project_name", &project_name},
      {"receipt", &receipt},
      {"gateway_request_id", &gateway_request_id},
      {"http_request_id", &http_request_id},
      {"status", &status},
      {"notice", &notice},
  };
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    for (const auto& [name, slot] : texts)
      if (key == name) TRY(support::take_member(key, it.value(), support::read_string, *slot));
    if (key == "created_at") TRY(support::take_member(key, it.value(), support::read_u64, created_at));
    if (key == "last_query") TRY(support::take_member(key, it.value(), support::read_u64, last_query));
    if (key == "paused") TRY(support::take_member(key, it.value(), support::read_bool, paused));
    if (key == "result") TRY(support::take_member(key, it.value(), read_result_data, result));
  }
  // Unlike result data, every task field is required. The error names the first missing one,
  // checking strings first in table order.
  for (const auto& [name, slot] : texts)
    if (!*slot) return support::fail(support::missing_field(name));
  if (!created_at) return support::fail(support::missing_field("created_at"));
  if (!last_query) return support::fail(support::missing_field("last_query"));
  if (!paused) return support::fail(support::missing_field("paused"));
  if (!result) return support::fail(support::missing_field("result"));
  // Aggregate initialisation is positional, so this order must follow the field order of Task.
  return Task{std::move(*id),          std::move(*model_id),           std::move(*model_label),
              std::move(*task_type),   std::move(*project_id),         std::move(*project_name),
              *created_at,             std::move(*receipt),            std::move(*gateway_request_id),
              std::move(*http_request_id), std::move(*status),         *paused,
              *last_query,             std::move(*result),             std::move(*notice)};
}

// Drops every character other than letters, digits and . _ : - instead of replacing it, and stops
// once limit characters are kept. With limit 3, "ab c/d" gives "abc".
std::string sanitize_request_id(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == ':' || c == '-';
    if (allowed) out.push_back(c);
  }
  return out;
}

// A task is polled while it has a receipt and billing is not settled, released or review; empty
// billing counts as pending.
bool task_needs_query(const Task& task) {
  const auto& billing = task.result.billing_status;
  return !task.receipt.empty() && billing != "settled" && billing != "released" && billing != "review";
}

}  // namespace gateway_media
