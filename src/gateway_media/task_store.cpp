/*
 * Keeps each account's media task list as one JSON array in a file under the app data folder.
 * Reading is all or nothing: any unreadable record fails the whole list as damaged. Writing always
 * builds the full array into a fresh temporary file, flushes it and renames it over the old one.
 * load_media_tasks and store_media_task hold the shared task_file_lock from media_state for their
 * whole run, so one store's read, change and write is not interleaved with another.
 */
#include "gateway_media/task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "gateway_media/account_scope.h"
#include "gateway_media/media_state.h"
#include "platform/api/app.h"
#include "support/files.h"
#include "support/strict_json.h"

namespace gateway_media {
namespace {

// A non-array document, or any item that read_task rejects, fails the whole list with
// kDamagedFileText instead of skipping that item. Because store_media_task TRYs this read before
// writing, a file it could not fully read is never overwritten.
support::Result<std::vector<Task>> parse_tasks(std::string_view text) {
  auto doc = support::parse_json_strict(text);
  if (!doc || !doc->is_array()) return support::fail(std::string(kDamagedFileText));
  std::vector<Task> tasks;
  for (const auto& item : *doc) {
    auto task = read_task(item);
    if (!task) return support::fail(std::string(kDamagedFileText));
    tasks.push_back(std::move(*task));
  }
  return tasks;
}


}  // namespace

support::Result<std::filesystem::path> media_task_file(platform::App& app, std::string_view user_id) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return support::fail("应用数据目录不可用");
  auto folder = *data_dir / kMediaFolder;
  std::error_code ec;
  // Only the data folder is created recursively here; the media folder itself is made by mkdir
  // below so that its mode is set when it is created.
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return support::fail("无法创建媒体任务目录");
  // Owner-only from creation: the folder holds one file per account.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return support::fail("无法创建媒体任务目录");
  // This runs even when mkdir found the folder already there, so an existing folder with wider
  // permissions is narrowed to 0700 on every call.
  if (::chmod(folder.c_str(), 0700) != 0) return support::fail("无法保护任务目录");
  return folder / (user_digest(user_id) + ".json");
}

support::Result<std::vector<Task>> read_media_tasks(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist yet means the account has no tasks, not an error.
    if (errno == ENOENT) return std::vector<Task>{};
    return support::fail("无法读取媒体任务记录");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than failing the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return support::fail("无法读取媒体任务记录");
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_tasks(text);
}

support::Status write_media_tasks(const std::filesystem::path& path, const std::vector<Task>& tasks) {
  auto tmp = path;
  // "x.json" becomes "x.tmp" in the same folder, so the rename below stays within one directory.
  tmp.replace_extension("tmp");
  // Made new: a stale temporary file or a link planted in its place is
  // removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return support::fail("无法保存媒体任务，未授权重新提交");
  // O_EXCL fails if anything reappeared at the name after the unlink, and O_NOFOLLOW refuses a
  // symbolic link there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail("无法保存媒体任务，未授权重新提交");
  // Every later failure closes the descriptor and removes the temporary file, so the real file is
  // left untouched.
  auto failed = [&](const char* text) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return support::fail(text);
  };
  // The umask may have taken bits from the mode; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) return failed("无法保存媒体任务，未授权重新提交");
  // The output is compact, as in "[{...},{...}]"; an empty list is written as "[]".
  std::string text = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i) text += ',';
    text += support::dump_json(task_json(tasks[i]));
  }
  text += ']';
  if (!support::write_all(fd, text)) return failed("无法写入媒体任务");
  // The data reaches the disk before the rename, so the renamed file is never a partly written
  // one.
  if (::fsync(fd) != 0) return failed("任务同步失败");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("无法完成任务记录保存");
  ::close(fd);
  return {};
}

support::Result<std::vector<Task>> load_media_tasks(platform::App& app, std::string_view user_id) {
  MediaState& state = media_state(app);
  std::lock_guard file_lock(state.task_file_lock);
  auto path = TRY(media_task_file(app, user_id));
  auto tasks = TRY(read_media_tasks(path));
  // The user's own running submission is "submitting" without a receipt until the gateway answers.
  if (!state.submissions_in_flight.contains(std::string(user_id))) {
    for (auto& task : tasks) {
      if (task.status == "submitting" && task.receipt.empty()) {
        task.status = "unknown";
        task.notice = std::string(kRecoveryNotice);
      }
    }
  }
  return tasks;
}

support::Status store_media_task(platform::App& app, std::string_view user_id, const Task& task) {
  MediaState& state = media_state(app);
  std::lock_guard file_lock(state.task_file_lock);
  auto path = TRY(media_task_file(app, user_id));
  auto tasks = TRY(read_media_tasks(path));
  bool replaced = false;
  for (auto& stored : tasks) {
    if (stored.id != task.id) continue;
    // The incoming task's paused flag is ignored; the one already on disk is kept.
    bool paused = stored.paused;
    stored = task;
    stored.paused = paused;
    replaced = true;
    break;
  }
  // A new id goes at the end, which keeps the file oldest first.
  if (!replaced) tasks.push_back(task);
  return write_media_tasks(path, tasks);
}

}  // namespace gateway_media
