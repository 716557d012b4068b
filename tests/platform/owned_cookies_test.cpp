#include "platform/api/owned_cookies.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::CookieId;

TEST(OwnedCookies, OnlyTheAppsOwnCookieOfItsNameIsKept) {
  const std::vector<CookieId> owned = {{"zel_session", "real", "127.0.0.1", "/"}};
  struct Case {
    const char* what;
    std::vector<CookieId> stored;
    std::vector<size_t> remove;
    bool restore;
  };
  const Case cases[] = {
      {"the app's alone", {{"zel_session", "real", "127.0.0.1", "/"}, {"theme", "dark", "127.0.0.1", "/"}}, {}, false},
      {"stored with a leading dot", {{"zel_session", "real", ".127.0.0.1", "/"}}, {}, false},
      {"planted under a longer path",
       {{"zel_session", "PLANTED", "127.0.0.1", "/api"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {0},
       false},
      {"planted for another host", {{"zel_session", "real", "127.0.0.1", "/"}, {"zel_session", "x", "localhost", "/"}},
       {1},
       false},
      {"the real value under another path",
       {{"zel_session", "real", "127.0.0.1", "/api"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {0},
       false},
      {"the app's replaced in place", {{"zel_session", "PLANTED", ".127.0.0.1", "/"}}, {0}, true},
      {"the app's gone, another left", {{"zel_session", "PLANTED", "127.0.0.1", "/api"}}, {0}, false},
      {"the app's gone", {{"theme", "dark", "127.0.0.1", "/"}}, {}, false},
      // A nameless cookie goes out as its bare value, which a server reads as
      // a name; servers may read names in any case.
      {"nameless with the name before its value",
       {{"", "zel_session=PLANTED", "127.0.0.1", "/api"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {0},
       false},
      {"nameless, the name alone", {{"", "zel_session", "127.0.0.1", "/"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {0},
       false},
      {"nameless, spaced", {{"", " zel_session =x", "127.0.0.1", "/"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {0},
       false},
      {"the name in another case",
       {{"ZEL_SESSION", "PLANTED", "127.0.0.1", "/"}, {"Zel_Session", "real", "127.0.0.1", "/"},
        {"zel_session", "real", "127.0.0.1", "/"}},
       {0, 1},
       false},
      {"names and values that only look alike",
       {{"", "zel_sessions=x", "127.0.0.1", "/"}, {"", "other=zel_session", "127.0.0.1", "/"},
        {"zel_session_id", "x", "127.0.0.1", "/"}, {"zel_session", "real", "127.0.0.1", "/"}},
       {},
       false},
  };
  for (const auto& c : cases) {
    auto sweep = platform::sweep_cookies(c.stored, owned);
    EXPECT_EQ(sweep.remove, c.remove) << c.what;
    EXPECT_EQ(sweep.restore, c.restore ? std::vector<size_t>{0} : std::vector<size_t>{}) << c.what;
  }
  // Before the app set any, every cookie is left alone.
  EXPECT_TRUE(platform::sweep_cookies(cases[2].stored, {}).remove.empty());
}

// Cookies on the app's host, ours aside, fit a request's Cookie header with
// ours: beyond the budget the newest go, whoever wrote them.
TEST(OwnedCookies, TheNewestGoWhenTheHostsCookiesWouldNotFitOneHeader) {
  const std::vector<CookieId> owned = {{"zel_session", std::string(32, 's'), "127.0.0.1", "/"}};
  const size_t own = platform::cookie_header_bytes(owned[0]);
  ASSERT_EQ(own, 11u + 1 + 32 + 2);
  const std::string big(3900, 'x');
  // The harness's own first, the app's, then sixty large ones of a frame's,
  // and cookies of other hosts between them.
  std::vector<CookieId> stored = {{"theme", "dark", "127.0.0.1", "/"}, owned[0]};
  for (int i = 0; i < 60; ++i) {
    stored.push_back({"bomb" + std::to_string(i), big, i % 2 ? ".127.0.0.1" : "127.0.0.1", "/"});
    stored.push_back({"far" + std::to_string(i), big, "localhost", "/"});
  }
  auto sweep = platform::sweep_cookies(stored, owned);
  EXPECT_TRUE(sweep.restore.empty());
  std::vector<bool> removed(stored.size());
  for (size_t i : sweep.remove) removed[i] = true;
  size_t left = own;
  for (size_t i = 0; i < stored.size(); ++i)
    if (!removed[i] && stored[i].domain != "localhost" && i != 1) left += platform::cookie_header_bytes(stored[i]);
  EXPECT_LE(left, platform::kCookieHeaderBudget);
  // The oldest that fit stay; everything newer goes; other hosts are not counted.
  EXPECT_FALSE(removed[0]);
  EXPECT_FALSE(removed[1]);
  EXPECT_FALSE(removed[2]) << "bomb0";
  EXPECT_FALSE(removed[4]) << "bomb1";
  for (size_t i = 6; i < stored.size(); i += 2) EXPECT_TRUE(removed[i]) << stored[i].name;
  for (size_t i = 3; i < stored.size(); i += 2) EXPECT_FALSE(removed[i]) << stored[i].name;

  // Within the budget nothing goes; one byte over, the newest goes.
  struct Case {
    const char* what;
    size_t others;  // bytes of the one other cookie
    bool removed;
  };
  for (const Case& c : {Case{"exactly fits", platform::kCookieHeaderBudget - own, false},
                        Case{"one byte over", platform::kCookieHeaderBudget - own + 1, true}}) {
    const std::vector<CookieId> two = {owned[0], {"", std::string(c.others - 2, 'v'), "127.0.0.1", "/"}};
    EXPECT_EQ(platform::sweep_cookies(two, owned).remove, c.removed ? std::vector<size_t>{1} : std::vector<size_t>{})
        << c.what;
  }
  // Before the app set any, nothing is counted.
  EXPECT_TRUE(platform::sweep_cookies(stored, {}).remove.empty());
}

}  // namespace
