#pragma once
// The cookies the app set stay the app's: any other cookie that reads as one
// of their names, whoever wrote it (a page's script included), is deleted as
// soon as the store reports it, and one of the app's that such a cookie
// replaced is put back. The newest cookies on their host go too while all of
// them would not fit a request's Cookie header (sweep_cookies). Internal to
// src/platform/; main thread only.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace platform {

class OwnedCookies {
 public:
  explicit OwnedCookies(WebKitCookieManager* manager);
  OwnedCookies(const OwnedCookies&) = delete;
  OwnedCookies& operator=(const OwnedCookies&) = delete;

  // Stores the cookie as the app's (in place of an earlier one of its name),
  // then sweeps: the others of its name and the newest past the budget go,
  // those kept from earlier runs included; done() once both are over.
  void add(SoupCookie* cookie, std::function<void()> done);

 private:
  static void on_changed(WebKitCookieManager*, gpointer self);
  static void on_added(GObject*, GAsyncResult* result, gpointer data);
  static void on_listed(GObject*, GAsyncResult* result, gpointer self);
  static void on_deleted(GObject*, GAsyncResult* result, gpointer self);
  static void on_restored(GObject*, GAsyncResult* result, gpointer self);
  void request_sweep();
  void start_sweep();
  void step_done();
  void finish_sweep();

  WebKitCookieManager* manager_;
  std::vector<SoupCookie*> owned_;
  bool sweeping_ = false;
  bool again_ = false;                       // the store changed during a sweep
  std::vector<std::function<void()>> waiting_;  // for the next sweep's end
  std::vector<std::function<void()>> current_;  // for this sweep's end
  int outstanding_ = 0;                      // deletions (or put-backs) under way
  std::vector<SoupCookie*> to_restore_;      // put back once the deletions are done
  // When each stored cookie (name, domain, path) was first listed: the
  // newest go first when there are too many.
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> first_seen_;
  uint64_t next_seen_ = 0;
};

}  // namespace platform
