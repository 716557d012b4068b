/*
 * Checks a gateway task answer fully before touching the task, then rewrites the record in one
 * pass: project, filtered media, cleaned ids, receipt, derived status and notice. Media missing
 * from a later answer is carried over from the record.
 */
#include "gateway_media/task_answer.h"

#include "gateway_media/result_address.h"

namespace gateway_media {
namespace {

bool is_receipt(const support::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // A receipt is exactly 64 hex digits, in either case.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// First rule that applies.
std::string derive_status(const ResultData& r, const std::string& current) {
  for (const char* known : {"succeeded", "running", "queued", "failed"})
    if (r.task_status == known) return r.task_status;
  if (r.available && r.billing_status == "settled") return "succeeded";
  // A record that already succeeded stays succeeded while billing is settled, even if the answer
  // no longer reports the result as available. Example: an empty task_status with billing released
  // gives failed.
  if (current == "succeeded" && r.billing_status == "settled") return "succeeded";
  if (r.billing_status == "released") return "failed";
  return "unknown";
}

std::string derive_notice(const ResultData& r) {
  if (r.billing_status == "review") return "结算待核查，不代表免费；请提供请求 ID 联系管理员，不要重复生成";
  if (r.error_code == "test_result_not_retained")
    return "已结算；网关不保留历史图片，下面仅展示本机已收到的结果。不要通过重新生成恢复结果";
  // Any other answer clears the previous notice, such as the one set at submission.
  return "";
}

// Only the first image with a safe address is kept, and only its safe addresses.
std::vector<Image> safe_images(const std::vector<Image>& images) {
  for (const auto& image : images) {
    bool url_ok = is_safe_result_url(image.url);
    bool data_ok = is_safe_data_url(image.data_url);
    if (!url_ok && !data_ok) continue;
    // At most one image survives, with only its passing addresses: a bad url with a good data_url
    // is kept with url empty.
    return {Image{url_ok ? image.url : "", data_ok ? image.data_url : ""}};
  }
  return {};
}

}  // namespace

support::Status apply_task_response(Task& task, const MediaResponse& response) {
  const auto& body = response.body;
  if (!body.is_object() || !body.contains("data")) return support::fail("响应缺少任务数据，结果未知");
  const auto& data = body["data"];
  if (!data.is_object() || !data.contains("task_receipt") || !is_receipt(data["task_receipt"]))
    return support::fail("任务回执缺失或无效，结果未知");
  std::string receipt = data["task_receipt"].get<std::string>();
  // A record without a receipt adopts the first valid one; a record with a receipt refuses any
  // other.
  if (!task.receipt.empty() && task.receipt != receipt) return support::fail("查询返回了不同任务，已拒绝更新");
  auto read = read_result_data(data);
  if (!read) return support::fail("任务结果格式不完整");
  ResultData result = std::move(*read);
  if (result.project_id.empty()) return support::fail("任务未返回扣费项目，需核查");

  // From here on nothing fails: the record changes as a whole.
  bool had_receipt = !task.receipt.empty();
  // No project name comes with the answer, so a changed project gets a fixed label.
  if (result.project_id != task.project_id) task.project_name = "网关返回的实际扣费项目";
  task.project_id = result.project_id;

  result.images = safe_images(result.images);
  if (!is_safe_result_url(result.video_url)) result.video_url.clear();
  // The gateway keeps no earlier media: a later answer without them leaves what arrived before.
  if (had_receipt) {
    // had_receipt was read before the receipt is assigned below, so on a first answer empty media
    // stays empty.
    if (result.images.empty()) result.images = task.result.images;
    if (result.video_url.empty()) result.video_url = task.result.video_url;
  }
  result.error_code = sanitize_request_id(result.error_code);
  result.upstream_request_id = sanitize_request_id(result.upstream_request_id);
  result.upstream_task_id = sanitize_request_id(result.upstream_task_id);
  result.upstream_response_id = sanitize_request_id(result.upstream_response_id);

  auto top_id = body.find("request_id");
  // The top-level request_id is used only when it is a string; otherwise the stored id is cleared.
  task.gateway_request_id = top_id != body.end() && top_id->is_string()
                                ? sanitize_request_id(top_id->get_ref<const std::string&>())
                                : std::string();
  task.http_request_id = response.request_id;
  task.receipt = receipt;
  // derive_status reads the old status before this line overwrites it.
  task.status = derive_status(result, task.status);
  task.notice = derive_notice(result);
  task.result = std::move(result);
  return {};
}

}  // namespace gateway_media
