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
  };
  for (const auto& c : cases) {
    auto sweep = platform::sweep_cookies(c.stored, owned);
    EXPECT_EQ(sweep.remove, c.remove) << c.what;
    EXPECT_EQ(sweep.restore, c.restore ? std::vector<size_t>{0} : std::vector<size_t>{}) << c.what;
  }
  // Before the app set any, every cookie is left alone.
  EXPECT_TRUE(platform::sweep_cookies(cases[2].stored, {}).remove.empty());
}

}  // namespace
