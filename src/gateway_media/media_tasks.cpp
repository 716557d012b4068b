/*
 * Runs the media page's task commands against the per-user task file: list, submit, query and
 * pause. Each command takes the account scope first and aborts if a later check sees the account
 * changed. Submit and query hold an in-flight key while they run, so a second identical call fails
 * at once. A submission is stored as "submitting" before it is sent and stored again after, and a
 * query records its attempt time before asking.
 */
#include "gateway_media/media_tasks.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway_media/media_client.h"
#include "gateway_media/media_state.h"
#include "gateway_media/sorted_json.h"
#include "gateway_media/task_store.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/random.h"

namespace gateway_media {
namespace {

using support::Json;
using support::Result;

constexpr size_t kMaxPromptBytes = 24'000;
constexpr size_t kMaxPromptChars = 8'000;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
// one.
size_t utf8_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

support::Status check_prompt(std::string_view prompt) {
  // Emptiness is judged after trimming, but both limits apply to the untrimmed text. 8000
  // three-byte characters make exactly 24000 bytes and pass; one more fails both limits.
  std::string_view trimmed = support::trim_unicode(prompt);
  if (trimmed.empty() || prompt.size() > kMaxPromptBytes || utf8_chars(prompt) > kMaxPromptChars)
    return support::fail("请输入 1–8000 字的提示词（不超过 24000 字节）");
  return {};
}

// Reads state.wallet_cache directly, so the caller must hold wallet_mutex. The receipt leaves the
// reply and only its presence shows, as can_query. A task with no cached wallet for its session
// and project gets wallet null.
nlohmann::json task_reply(const Task& task, const MediaState& state, const std::string& session_key) {
  nlohmann::json out = sorted(task_json(task));
  out.erase("receipt");
  out["can_query"] = !task.receipt.empty();
  out["needs_query"] = task_needs_query(task);
  auto wallet = state.wallet_cache.find(fmt::format("{}:{}", session_key, task.project_id));
  out["wallet"] = wallet == state.wallet_cache.end() ? nlohmann::json(nullptr) : sorted(wallet_json(wallet->second));
  return out;
}

}  // namespace

std::string new_task_id() {
  // The hex digits are cut at 8, 12, 16 and 20, which gives the 8-4-4-4-12 grouping of a 32-digit
  // UUID.
  std::string hex = support::uuid_v4_hex();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

Result<Json> media_tasks_json(platform::App& app) {
  auto scope = TRY(require_media_account(app));
  auto tasks = TRY(load_media_tasks(app, scope.user_id));
  MediaState& state = media_state(app);
  std::string session_key = media_session_key(scope);
  nlohmann::json list = nlohmann::json::array();
  {
    std::lock_guard lock(state.wallet_mutex);
    for (const auto& task : tasks) list.push_back(task_reply(task, state, session_key));
  }
  // The list of a previous account is never shown.
  TRY(ensure_same_account(scope, app));
  return reply_json({{"session_key", session_key}, {"tasks", std::move(list)}});
}

Result<GenerationModel> find_generation_model(const std::vector<Channel>& channels, std::string_view model_id,
                                              std::string_view task_type) {
  if (task_type != "image_generation" && task_type != "video_generation")
    return support::fail("对话请使用现有聊天接口");
  // The first channel and model that match the id and task type and are test-supported win, with
  // no fallback. The pointers point into channels and stay valid only while that vector lives.
  for (const auto& channel : channels)
    for (const auto& model : channel.models)
      if (model.id == model_id && model.task_type == task_type && model.test_supported)
        return GenerationModel{&channel, &model};
  return support::fail("模型未授权、停用或暂不支持生成，请刷新目录；不会自动换模型");
}

Result<Json> submit_media_generation(platform::App& app, std::string_view model_id, std::string_view task_type,
                                     std::string_view prompt, std::string_view project_id) {
  auto scope = TRY(require_media_account(app));
  MediaState& state = media_state(app);
  // The key is the user id, so one user has at most one submission running; the guard is released
  // on return.
  auto guard = TRY(begin_media_operation(state.submissions_in_flight, scope.user_id));
  TRY(check_prompt(prompt));
  auto tasks = TRY(load_media_tasks(app, scope.user_id));
  // A stored task still in unknown or submitting with no receipt may already have been sent, so a
  // new submission is refused until that task is resolved.
  for (const auto& task : tasks)
    if (task.receipt.empty() && (task.status == "unknown" || task.status == "submitting"))
      return support::fail("存在未取得回执的提交，结果未知；请先联系管理员核查，不能直接重新生成");
  if (tasks.size() >= kMaxTasks) return support::fail("已保留 100 个任务，请联系支持归档任务记录；不会覆盖在途任务");
  auto catalog = TRY(fetch_media_catalog(app, scope));
  // The project billed now must equal the one the page showed.
  if (project_id != catalog.project_id) return support::fail("实际扣费项目已改变，请刷新页面确认后再生成");
  auto found = TRY(find_generation_model(catalog.data, model_id, task_type));

  Task task;
  task.id = new_task_id();
  task.model_id = std::string(model_id);
  task.task_type = std::string(task_type);
  task.model_label = fmt::format("{} / {}", found.channel->name, found.model->display_name);
  task.project_id = catalog.project_id;
  task.project_name = catalog.project_name;
  task.created_at = support::unix_now_secs();
  task.status = "submitting";
  task.notice = "提交中；请勿重复生成";

  // The token is fetched before anything is stored, so if fetching it fails, no record is left.
  auto token = TRY(media_access_token(app, scope));
  // Only a submission whose record is on disk is ever sent.
  TRY(store_media_task(app, scope.user_id, task));
  if (state.after_submission_stored) state.after_submission_stored();
  // If the account changed after the record was stored, the record is turned into rejected on disk
  // and the account error is returned, and nothing is sent.
  if (auto same = ensure_same_account(scope, app); !same) {
    task.status = "rejected";
    task.notice = "账号已改变，未发送生成请求";
    TRY(store_media_task(app, scope.user_id, task));
    return std::unexpected(same.error());
  }
  post_generation(token, task, prompt);
  // The task is stored again after sending, so the record holds the task as post_generation left
  // it.
  TRY(store_media_task(app, scope.user_id, task));
  TRY(ensure_same_account(scope, app));
  refresh_media_wallet(app, scope, task);
  return media_tasks_json(app);
}

support::Status query_media_task(platform::App& app, const AccountScope& scope, const std::string& task_id,
                                 bool manual) {
  MediaState& state = media_state(app);
  auto guard = TRY(begin_media_operation(state.queries_in_flight, fmt::format("{}:{}", scope.user_id, task_id)));
  auto tasks = TRY(load_media_tasks(app, scope.user_id));
  Task* found = nullptr;
  for (auto& task : tasks)
    if (task.id == task_id) {
      found = &task;
      break;
    }
  if (!found) return support::fail("任务不存在于当前账号");
  Task task = *found;
  if (task.receipt.empty()) return support::fail("无任务回执，不能安全恢复；请凭提交 UUID 联系管理员");
  uint64_t now = support::unix_now_secs();
  // A clock behind last_query gives 0 instead of an unsigned wrap. With last_query 100, now 105
  // gives 5, which is below 8, so the call returns success without asking; now 108 goes ahead.
  uint64_t elapsed = now > task.last_query ? now - task.last_query : 0;
  if (elapsed < kQuerySpacingSecs) return {};
  auto token = TRY(media_access_token(app, scope));
  // The attempt is on record before the request goes out.
  task.last_query = now;
  TRY(store_media_task(app, scope.user_id, task));
  std::string billing_before = task.result.billing_status;
  post_task_query(token, task);
  TRY(store_media_task(app, scope.user_id, task));
  TRY(ensure_same_account(scope, app));
  // A polled query refreshes the wallet only when the billing status changed, for example from
  // empty to settled.
  if (manual || task.result.billing_status != billing_before) refresh_media_wallet(app, scope, task);
  return {};
}

Result<Json> query_task_command(platform::App& app, const std::string& task_id) {
  auto scope = TRY(require_media_account(app));
  TRY(query_media_task(app, scope, task_id, true));
  return media_tasks_json(app);
}

Result<Json> pause_media_task(platform::App& app, const std::string& task_id, bool paused) {
  auto scope = TRY(require_media_account(app));
  {
    MediaState& state = media_state(app);
    // The lock spans the read, the change and the write, so no other holder of the lock
    // interleaves. The account is checked before the write, so a changed account's file is not
    // rewritten.
    std::lock_guard file_lock(state.task_file_lock);
    auto path = TRY(media_task_file(app, scope.user_id));
    auto tasks = TRY(read_media_tasks(path));
    Task* found = nullptr;
    for (auto& task : tasks)
      if (task.id == task_id) {
        found = &task;
        break;
      }
    if (!found) return support::fail("当前账号没有该任务");
    found->paused = paused;
    TRY(ensure_same_account(scope, app));
    TRY(write_media_tasks(path, tasks));
  }
  return media_tasks_json(app);
}

}  // namespace gateway_media
