#include "platform/api/owned_cookies.h"

#include <string_view>

namespace platform {

namespace {

std::string_view bare_domain(std::string_view domain) {
  return domain.starts_with('.') ? domain.substr(1) : domain;
}

bool same_place(const CookieId& a, const CookieId& b) {
  return a.name == b.name && a.path == b.path && bare_domain(a.domain) == bare_domain(b.domain);
}

}  // namespace

CookieSweep sweep_cookies(std::span<const CookieId> stored, std::span<const CookieId> owned) {
  CookieSweep sweep;
  for (size_t o = 0; o < owned.size(); ++o) {
    bool kept = false;
    bool replaced = false;
    for (size_t s = 0; s < stored.size(); ++s) {
      if (stored[s].name != owned[o].name) continue;
      if (same_place(stored[s], owned[o]) && stored[s].value == owned[o].value) {
        kept = true;
        continue;
      }
      replaced = replaced || same_place(stored[s], owned[o]);
      sweep.remove.push_back(s);
    }
    if (!kept && replaced) sweep.restore.push_back(o);
  }
  return sweep;
}

}  // namespace platform
