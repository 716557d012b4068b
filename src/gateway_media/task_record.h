#pragma once
// One submission's local record and the gateway's task data as last applied,
// with their JSON form in the task file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace gateway_media {

struct Image {
  std::string url;
  std::string data_url;

  bool operator==(const Image&) const = default;
};

struct ResultData {
  std::string project_id;
  std::string task_status;
  std::string billing_status;
  std::string billing_unit;
  std::optional<uint64_t> billing_units;
  std::optional<uint64_t> cost_usd_micros;
  std::string upstream_request_id;
  std::string upstream_task_id;
  std::string upstream_response_id;
  std::string error_code;
  std::vector<Image> images;
  std::string video_url;
  bool available = false;

  bool operator==(const ResultData&) const = default;
};

struct Task {
  std::string id;  // client request id, hyphenated UUID
  std::string model_id;
  std::string model_label;
  std::string task_type;
  std::string project_id;
  std::string project_name;
  uint64_t created_at = 0;
  std::string receipt;
  std::string gateway_request_id;
  std::string http_request_id;
  std::string status;
  bool paused = false;
  uint64_t last_query = 0;
  ResultData result;
  std::string notice;

  bool operator==(const Task&) const = default;
};

// The file form: every key, in declared order.
support::Json image_json(const Image& image);
support::Json result_json(const ResultData& result);
support::Json task_json(const Task& task);

// Every key optional with its default; a present key must have its type.
[[nodiscard]] support::Result<ResultData> read_result_data(const support::Json& value);
// All fifteen keys required.
[[nodiscard]] support::Result<Task> read_task(const support::Json& value);

// Keeps only [A-Za-z0-9._:-], at most `limit` of them, in order.
std::string sanitize_request_id(std::string_view text, size_t limit = 200);

// Has a receipt and billing is none of "settled", "released", "review".
bool task_needs_query(const Task& task);

}  // namespace gateway_media
