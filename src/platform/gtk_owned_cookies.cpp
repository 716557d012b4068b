/*
 * Keeps the app's cookies the only ones of their names in WebKit's store, and the store within its
 * header budget, by sweeping it after each add and each change. add() keeps a copy of the cookie
 * and stores it; its completion, and every "changed" signal while anything is owned, asks for a
 * sweep. A sweep lists the store oldest first, lets sweep_cookies pick what to delete and which
 * owned cookies to put back, runs every deletion, then every put-back, then calls the done()
 * callbacks gathered before it began. One sweep runs at a time; a request during one sets again_.
 */
#include "platform/gtk_owned_cookies.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

#include "platform/api/owned_cookies.h"

namespace platform {

namespace {

// A missing field reads as empty, so cookies without a domain or path still compare and key the
// maps.
std::string text_of(const char* s) { return s ? s : ""; }

CookieId id_of(SoupCookie* c) {
  return {text_of(soup_cookie_get_name(c)), text_of(soup_cookie_get_value(c)), text_of(soup_cookie_get_domain(c)),
          text_of(soup_cookie_get_path(c))};
}

// Carries add()'s callback through the store's asynchronous add; on_added deletes it.
struct AddDone {
  OwnedCookies* self;
  std::function<void()> done;
};

}  // namespace

OwnedCookies::OwnedCookies(WebKitCookieManager* manager) : manager_(manager) {
  g_signal_connect(manager_, "changed", G_CALLBACK(on_changed), this);
}

void OwnedCookies::add(SoupCookie* cookie, std::function<void()> done) {
  const char* name = soup_cookie_get_name(cookie);
  // At most one owned cookie per name: a new one replaces, and frees, the earlier copy of its
  // name.
  std::erase_if(owned_, [&](SoupCookie* c) {
    bool same = text_of(soup_cookie_get_name(c)) == text_of(name);
    if (same) soup_cookie_free(c);
    return same;
  });
  owned_.push_back(soup_cookie_copy(cookie));
  webkit_cookie_manager_add_cookie(manager_, cookie, nullptr, on_added, new AddDone{this, std::move(done)});
}

void OwnedCookies::on_added(GObject*, GAsyncResult* result, gpointer data) {
  auto* added = static_cast<AddDone*>(data);
  OwnedCookies& self = *added->self;
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(self.manager_, result, &error)) {
    std::fprintf(stderr, "[platform] cookie not stored: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  // done() waits for the sweep that follows, even when the store refused the cookie: it goes to
  // waiting_, since a sweep already running may have listed the store before this cookie was in
  // it.
  self.waiting_.push_back(std::move(added->done));
  delete added;
  self.request_sweep();
}

void OwnedCookies::on_changed(WebKitCookieManager*, gpointer self) {
  auto& cookies = *static_cast<OwnedCookies*>(self);
  // With nothing owned no sweep runs, the budget included.
  if (!cookies.owned_.empty()) cookies.request_sweep();
}

void OwnedCookies::request_sweep() {
  if (sweeping_) {
    again_ = true;
    return;
  }
  start_sweep();
}

void OwnedCookies::start_sweep() {
  sweeping_ = true;
  again_ = false;
  // Only the callbacks gathered so far belong to this sweep; later ones wait for the next.
  current_ = std::exchange(waiting_, {});
  webkit_cookie_manager_get_all_cookies(manager_, nullptr, on_listed, this);
}

void OwnedCookies::on_listed(GObject*, GAsyncResult* result, gpointer self_ptr) {
  auto& self = *static_cast<OwnedCookies*>(self_ptr);
  GError* error = nullptr;
  GList* listed = webkit_cookie_manager_get_all_cookies_finish(self.manager_, result, &error);
  if (error) {
    std::fprintf(stderr, "[platform] cookies not listed: %s\n", error->message);
    g_clear_error(&error);
  }
  // Oldest first: those of an earlier listing in the order first seen, then
  // the new ones in the store's order (its own order per host: by creation,
  // or by last write for those loaded from disk).
  std::vector<SoupCookie*> stored;
  std::vector<uint64_t> ages;
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> seen;
  for (GList* l = listed; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    auto place = std::make_tuple(text_of(soup_cookie_get_name(c)), text_of(soup_cookie_get_domain(c)),
                                 text_of(soup_cookie_get_path(c)));
    auto earlier = self.first_seen_.find(place);
    // A cookie keeps the age of its first listing; an unseen one takes the next number. Example: a
    // listing A, B gives ages 0, 1; a later B, A, C gives B 1, A 0, C 2, so the order is A, B, C.
    const uint64_t age = earlier != self.first_seen_.end() ? earlier->second : self.next_seen_++;
    seen.emplace(std::move(place), age);
    stored.push_back(c);
    ages.push_back(age);
  }
  // Cookies no longer listed are forgotten, so one written again later counts as new.
  self.first_seen_ = std::move(seen);
  std::vector<size_t> order(stored.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ages[a] < ages[b]; });
  std::vector<CookieId> ids;
  for (size_t i : order) ids.push_back(id_of(stored[i]));
  std::vector<CookieId> owned;
  for (SoupCookie* c : self.owned_) owned.push_back(id_of(c));
  CookieSweep sweep = sweep_cookies(ids, owned);
  for (size_t i : sweep.restore) self.to_restore_.push_back(soup_cookie_copy(self.owned_[i]));
  for (size_t i : sweep.remove) {
    ++self.outstanding_;
    // sweep.remove indexes the sorted ids, so order[i] maps back to the listing.
    webkit_cookie_manager_delete_cookie(self.manager_, stored[order[i]], nullptr, on_deleted, &self);
  }
  g_list_free_full(listed, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  // With nothing to delete, the put-backs, or the end, come at once.
  if (self.outstanding_ == 0) self.step_done();
}

void OwnedCookies::on_deleted(GObject*, GAsyncResult* result, gpointer self_ptr) {
  auto& self = *static_cast<OwnedCookies*>(self_ptr);
  GError* error = nullptr;
  if (!webkit_cookie_manager_delete_cookie_finish(self.manager_, result, &error)) {
    std::fprintf(stderr, "[platform] cookie not deleted: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  if (--self.outstanding_ == 0) self.step_done();
}

void OwnedCookies::on_restored(GObject*, GAsyncResult* result, gpointer self_ptr) {
  auto& self = *static_cast<OwnedCookies*>(self_ptr);
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(self.manager_, result, &error)) {
    std::fprintf(stderr, "[platform] cookie not put back: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  if (--self.outstanding_ == 0) self.step_done();
}

// The deletions are over: the app's cookies they replaced go back (after
// them, so no deletion meets the cookie put back), then the sweep ends.
void OwnedCookies::step_done() {
  if (to_restore_.empty()) {
    finish_sweep();
    return;
  }
  auto restore = std::exchange(to_restore_, {});
  // The counter now counts put-backs; the last on_restored ends the sweep.
  outstanding_ = static_cast<int>(restore.size());
  for (SoupCookie* c : restore) {
    webkit_cookie_manager_add_cookie(manager_, c, nullptr, on_restored, this);
    soup_cookie_free(c);
  }
}

void OwnedCookies::finish_sweep() {
  sweeping_ = false;
  for (auto& done : std::exchange(current_, {})) done();
  // A change or add seen during this sweep starts another, so nothing reported mid-sweep goes
  // unchecked.
  if (again_ || !waiting_.empty()) start_sweep();
}

}  // namespace platform
