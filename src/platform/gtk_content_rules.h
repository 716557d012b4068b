#pragma once
// The harness origin's content rules (page_rules.h), saved where they can be
// kept and handed to the windows. Without them the harness page is not shown:
// its session would reach every other port of the host. Internal to
// src/platform/; main thread only, RulesWaiter::wait aside.
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace platform {

// One wait, off the main thread, for the rules of an origin.
class RulesWaiter {
 public:
  void settle(support::Status outcome);
  // The outcome once settled; an error once `limit` has passed or the app
  // has begun to quit.
  support::Status wait(std::chrono::milliseconds limit, std::string_view late_text, std::string_view quit_text);

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<support::Status> outcome_;
};

class ContentRules {
 public:
  struct Hooks {
    std::function<void(WebKitUserContentFilter*)> apply;  // the rules now in force, for every window
    std::function<void()> settled;                         // a save ensure() started is over
  };
  ContentRules(std::optional<std::filesystem::path> data_dir, std::string product_name, Hooks hooks);
  ContentRules(const ContentRules&) = delete;
  ContentRules& operator=(const ContentRules&) = delete;

  // Starts saving the rules for the origin unless they are in place or being
  // saved already: true when it did (settled() follows once).
  bool ensure(const std::string& origin);
  bool in_place_for(std::string_view origin) const { return !in_force_.origin.empty() && origin == in_force_.origin; }
  WebKitUserContentFilter* filter() const { return filter_; }
  // Settles the waiter when the rules for the origin are in place (at once
  // when they are) or could not be saved anywhere.
  void wait_for(const std::string& origin, std::shared_ptr<RulesWaiter> waiter);

 private:
  struct Save;
  // A saved set of rules: where it is kept, under which name, for whom.
  struct Saved {
    WebKitUserContentFilterStore* store = nullptr;
    std::string id;
    std::string origin;
  };
  void save_in_next_place(std::unique_ptr<Save> save);
  static void on_saved(GObject* store, GAsyncResult* result, gpointer data);
  void settle(std::unique_ptr<Save> save, WebKitUserContentFilter* filter);
  void remove(const Saved& saved);
  static void on_removed(GObject* store, GAsyncResult* result, gpointer data);
  void settle_waiters(const std::string& origin);
  std::string failure_text(const std::vector<std::string>& failures) const;

  std::optional<std::filesystem::path> data_dir_;
  std::string product_name_;
  Hooks hooks_;
  // Stores are kept for the whole run: rules saved in one may be removed later.
  WebKitUserContentFilterStore* data_store_ = nullptr;     // in the data folder
  WebKitUserContentFilterStore* private_store_ = nullptr;  // in the newest private folder
  std::filesystem::path private_folder_;  // removed when the run ends (private_folder.h)
  WebKitUserContentFilter* filter_ = nullptr;
  Saved in_force_;
  // The origin asked for last, whether its save is still running, and the
  // user's text when it failed.
  std::string asked_;
  unsigned generation_ = 0;
  bool saving_ = false;
  std::string failure_;
  // Each compile of the rules is saved under its own name: the store
  // compiles at once what it is given, and two saves under one name can each
  // come back with the other's rules.
  unsigned saves_ = 0;
  std::vector<std::pair<std::string, std::shared_ptr<RulesWaiter>>> waiters_;
};

}  // namespace platform
