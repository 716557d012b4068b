/*
 * Saves the compiled content rules for one origin into a WebKit filter store, one asynchronous
 * save at a time. ensure() builds a Save, save_in_next_place() picks the next place and hands the
 * Save to the GLib callback, and on_saved() either settles it or moves it on to the next place.
 * settle() applies a loaded filter through the hooks, removes the rules it replaces and answers
 * the waiters. A generation counter lets a newer origin overtake a running save, whose result is
 * then thrown away. RulesWaiter lets another thread block on the outcome that the main thread
 * settles.
 */
#include "platform/gtk_content_rules.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/api/page_rules.h"
#include "platform/api/private_folder.h"
#include "platform/api/quitting.h"

namespace platform {

namespace {

constexpr std::string_view kPrivateFolderPrefix = "tavo-rizo-rules";
// Bounds each sleep in wait() so quitting() is seen soon: a 250 ms limit sleeps 100, 100, then 50
// ms.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

}  // namespace

void RulesWaiter::settle(support::Status outcome) {
  {
    std::lock_guard lock(mutex_);
    // Only the first outcome counts; later settles change nothing.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
}

support::Status RulesWaiter::wait(std::chrono::milliseconds limit, std::string_view late_text,
                                  std::string_view quit_text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  // A quit is marked from a signal handler, which cannot wake this: looked
  // at between short waits.
  while (!outcome_) {
    if (quitting()) return support::fail(std::string(quit_text));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return support::fail(std::string(late_text));
    // A spurious or early wake just loops, since the loop tests outcome_ again.
    settled_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now));
  }
  return *outcome_;
}

// One set of rules on its way: tried in the data folder, then in the
// private folder already made, then in a fresh one under each parent.
struct ContentRules::Save {
  ContentRules* rules = nullptr;
  // Compared with generation_ in settle() to tell a save that was overtaken.
  unsigned generation = 0;
  std::string origin;
  std::string id;
  GBytes* json = nullptr;
  // 0 is the data store, 1 the private store, and n ≥ 2 is parents[n - 2].
  size_t step = 0;
  // Borrowed for steps 0 and 1; for a fresh folder it is a new store, kept as private_store_ on
  // success and unref'd on failure.
  WebKitUserContentFilterStore* store = nullptr;
  std::filesystem::path folder;
  std::string_view folder_name;  // as the user knows it
  bool fresh = false;            // the folder was made for this save
  std::vector<std::string> failures;

  Save() = default;
  Save(const Save&) = delete;
  Save& operator=(const Save&) = delete;
  ~Save() {
    if (json) g_bytes_unref(json);
  }
};

ContentRules::ContentRules(std::optional<std::filesystem::path> data_dir, std::string product_name, Hooks hooks)
    : data_dir_(std::move(data_dir)), product_name_(std::move(product_name)), hooks_(std::move(hooks)) {}

bool ContentRules::ensure(const std::string& origin) {
  // The rules are already in force, so nothing is saved. If another origin was asked for last,
  // bumping the generation discards that save's result when it arrives.
  if (in_place_for(origin)) {
    // A save for another origin still running is overtaken.
    if (asked_ != origin) {
      asked_ = origin;
      ++generation_;
      saving_ = false;
      failure_.clear();
    }
    return false;
  }
  // A repeated ensure() for the origin being saved starts no second save.
  if (origin == asked_ && saving_) return false;
  asked_ = origin;
  saving_ = true;
  failure_.clear();
  // Made once and only when the data folder is known; without one, step 0 is skipped.
  if (!data_store_ && data_dir_) {
    data_store_ = webkit_user_content_filter_store_new((*data_dir_ / "webkit" / "content-rules").c_str());
  }
  auto save = std::make_unique<Save>();
  save->rules = this;
  save->generation = ++generation_;
  save->origin = origin;
  // A distinct id per save keeps two compiles from answering for each other.
  save->id = "harness-rules-" + std::to_string(++saves_);
  std::string json = content_rules_json(origin);
  save->json = g_bytes_new(json.data(), json.size());
  save_in_next_place(std::move(save));
  return true;
}

void ContentRules::save_in_next_place(std::unique_ptr<Save> save) {
  const auto parents = private_folder_parents();
  for (;;) {
    const size_t step = save->step++;
    save->fresh = false;
    if (step == 0) {
      // step was already advanced, so continue moves on to the next place.
      if (!data_store_) continue;
      save->store = data_store_;
      save->folder = *data_dir_ / "webkit" / "content-rules";
      save->folder_name = "数据文件夹";
      break;
    }
    if (step == 1) {
      if (!private_store_) continue;
      save->store = private_store_;
      save->folder = private_folder_;
      save->folder_name = "备用文件夹";
      break;
    }
    // step is at least 2 here, so this cannot underflow. Once every parent is tried, a null filter
    // settles the save as failed.
    if (step - 2 >= parents.size()) return settle(std::move(save), nullptr);
    const auto& parent = parents[step - 2];
    auto folder = make_private_folder(parent.path, kPrivateFolderPrefix);
    if (!folder) {
      std::fprintf(stderr, "[platform] no private folder for the page rules in %s: %s\n", parent.path.c_str(),
                   folder.error().c_str());
      // A folder that could not be made costs no save: its error is kept and the next parent is
      // tried.
      save->failures.push_back(fmt::format("{} {}：{}", parent.name, parent.path.string(), folder.error()));
      continue;
    }
    save->store = webkit_user_content_filter_store_new(folder->c_str());
    save->folder = *folder;
    save->folder_name = parent.name;
    save->fresh = true;
    break;
  }
  // The callback takes ownership back; this code keeps no pointer to the Save.
  Save* raw = save.release();
  webkit_user_content_filter_store_save(raw->store, raw->id.c_str(), raw->json, nullptr, &ContentRules::on_saved, raw);
}

void ContentRules::on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Save> save(static_cast<Save*>(data));
  ContentRules& self = *save->rules;
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter) {
    // The fresh folder worked, so later saves try it at step 1 before making another.
    if (save->fresh) {
      std::fprintf(stderr, "[platform] page rules kept in %s: the data folder could not hold them\n",
                   save->folder.c_str());
      self.private_store_ = save->store;
      self.private_folder_ = save->folder;
      remove_when_the_run_ends(save->folder);
    }
    return self.settle(std::move(save), filter);
  }
  std::string why = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  std::fprintf(stderr, "[platform] page rules not saved in %s: %s\n", save->folder.c_str(), why.c_str());
  // A fresh folder is gone with this failure: its parent is what the user knows.
  const std::filesystem::path shown = save->fresh ? save->folder.parent_path() : save->folder;
  save->failures.push_back(fmt::format("{} {}：{}", save->folder_name, shown.string(), why));
  if (save->fresh) {
    // Made a moment ago for this save and holding nothing in use.
    g_object_unref(save->store);
    std::error_code ec;
    std::filesystem::remove_all(save->folder, ec);
  }
  // Tries the next place, or settles as failed once none is left.
  self.save_in_next_place(std::move(save));
}

void ContentRules::settle(std::unique_ptr<Save> save, WebKitUserContentFilter* filter) {
  // Captured before the Save is destroyed at the end of this call.
  Saved saved{save->store, save->id, save->origin};
  if (save->generation != generation_) {
    // Another origin was asked for meanwhile: these rules are not used.
    if (filter) {
      webkit_user_content_filter_unref(filter);
      remove(saved);
    }
  } else {
    // Cleared whether or not the save worked, so a later ensure() for the same origin can start
    // again.
    saving_ = false;
    if (filter) {
      if (filter_) webkit_user_content_filter_unref(filter_);
      filter_ = filter;
      hooks_.apply(filter_);
      // The rules in use are loaded: the ones they replace go.
      if (in_force_.store) remove(in_force_);
      in_force_ = std::move(saved);
    } else {
      std::fprintf(stderr, "[platform] page rules for %s could not be saved anywhere: no page but the app's own is loaded\n",
                   save->origin.c_str());
      // Kept so that later wait_for() calls for this origin fail at once.
      failure_ = failure_text(save->failures);
    }
  }
  // Runs for overtaken saves too: their waiters get the changed-address error, since asked_ is now
  // another origin.
  settle_waiters(save->origin);
  hooks_.settled();
}

void ContentRules::remove(const Saved& saved) {
  // The id is copied to the heap for the callback, which frees it.
  webkit_user_content_filter_store_remove(saved.store, saved.id.c_str(), nullptr, &ContentRules::on_removed,
                                          new std::string(saved.id));
}

void ContentRules::on_removed(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> id(static_cast<std::string*>(data));
  GError* error = nullptr;
  // A failed removal is only logged.
  if (!webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error)) {
    std::fprintf(stderr, "[platform] replaced page rules %s not removed: %s\n", id->c_str(),
                 error && error->message ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

void ContentRules::wait_for(const std::string& origin, std::shared_ptr<RulesWaiter> waiter) {
  if (in_place_for(origin)) return waiter->settle({});
  // This origin's save already failed: the waiter gets that text at once.
  if (origin == asked_ && !saving_ && !failure_.empty()) return waiter->settle(support::fail(failure_));
  waiters_.emplace_back(origin, std::move(waiter));
  // Not asked for (a newer origin was): settled as overtaken at once.
  if (origin != asked_) settle_waiters(origin);
}

void ContentRules::settle_waiters(const std::string& origin) {
  // Taken out of waiters_ while settling; waiters for other origins are put back.
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& [for_origin, waiter] : waiting) {
    if (for_origin != origin) {
      waiters_.emplace_back(std::move(for_origin), std::move(waiter));
      continue;
    }
    if (in_place_for(origin)) waiter->settle({});
    else if (origin == asked_ && !failure_.empty()) waiter->settle(support::fail(failure_));
    else waiter->settle(support::fail("zel 服务的地址已经改变，没有打开旧地址的页面。"));
  }
}

// WebKit writes the compiled rules to the temporary folder first, wherever
// they are kept: a full one fails every place.
std::string ContentRules::failure_text(const std::vector<std::string>& failures) const {
  // The last parent is named as the temporary folder; a placeholder stands in when there is no
  // data folder.
  std::string text = fmt::format(
      "无法保存页面保护规则。为保护本地会话，没有打开 zel 页面。\n"
      "请检查数据文件夹 {} 和临时文件夹 {} 所在的磁盘是否还有剩余空间、是否可以写入，然后重新启动 {}。",
      data_dir_ ? data_dir_->string() : std::string("（未知）"), private_folder_parents().back().path.string(),
      product_name_);
  // Each place's raw error follows on its own line.
  if (!failures.empty()) text += "\n原始错误：";
  for (const auto& failure : failures) text += "\n" + failure;
  return text;
}

}  // namespace platform
