/*
 * Decides which stored cookies to delete and which owned cookies to put back. A first pass matches
 * stored cookies to owned ones by the name a server would read, ignoring case. A second pass trims
 * each owned host's other cookies to what the header budget leaves after the owned ones. Both
 * results are indices into the given spans.
 */
#include "platform/api/owned_cookies.h"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

std::string_view bare_domain(std::string_view domain) {
  return domain.starts_with('.') ? domain.substr(1) : domain;
}

bool same_place(const CookieId& a, const CookieId& b) {
  return a.name == b.name && a.path == b.path && bare_domain(a.domain) == bare_domain(b.domain);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The name a server reads: a nameless cookie goes out as its bare value.
std::string_view name_as_sent(const CookieId& c) {
  if (!c.name.empty()) return trimmed(c.name);
  // A nameless cookie whose value is "sid=1" reads as the name "sid".
  return trimmed(std::string_view(c.value).substr(0, c.value.find('=')));
}

bool same_name_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

size_t cookie_header_bytes(const CookieId& cookie) {
  // Counts "name=" (when there is a name), the value and a two-byte separator; name "a" with value
  // "bc" is 2+2+2=6 bytes.
  return (cookie.name.empty() ? 0 : cookie.name.size() + 1) + cookie.value.size() + 2;
}

CookieSweep sweep_cookies(std::span<const CookieId> stored, std::span<const CookieId> owned, size_t header_budget) {
  CookieSweep sweep;
  std::vector<bool> removed(stored.size(), false);
  std::vector<bool> kept(stored.size(), false);
  for (size_t o = 0; o < owned.size(); ++o) {
    bool found = false;
    bool replaced = false;
    for (size_t s = 0; s < stored.size(); ++s) {
      if (!same_name_any_case(name_as_sent(stored[s]), owned[o].name)) continue;
      // An exact copy of the owned cookie is kept. Any other cookie sent under that name is
      // removed, whatever its domain or path.
      if (same_place(stored[s], owned[o]) && stored[s].value == owned[o].value) {
        found = kept[s] = true;
        continue;
      }
      replaced = replaced || same_place(stored[s], owned[o]);
      removed[s] = true;
    }
    // An owned cookie is restored only when its own place held a different value and no exact copy
    // was found; one missing altogether is not restored.
    if (!found && replaced) sweep.restore.push_back(o);
  }

  // Each owned host in turn: what the others take beyond what is left of the
  // budget goes, the newest first.
  std::vector<std::string_view> hosts;
  for (const auto& o : owned)
    if (std::find(hosts.begin(), hosts.end(), bare_domain(o.domain)) == hosts.end())
      hosts.push_back(bare_domain(o.domain));
  for (std::string_view host : hosts) {
    size_t own = 0;
    for (const auto& o : owned)
      if (bare_domain(o.domain) == host) own += cookie_header_bytes(o);
    // A host whose owned cookies alone exceed the budget allows its other cookies nothing.
    const size_t allowed = header_budget > own ? header_budget - own : 0;
    auto counted = [&](size_t s) { return !removed[s] && !kept[s] && bare_domain(stored[s].domain) == host; };
    size_t others = 0;
    for (size_t s = 0; s < stored.size(); ++s)
      if (counted(s)) others += cookie_header_bytes(stored[s]);
    // Removes from the back of stored until the rest fits. With budget 100 and owned cookies of 30
    // bytes, others of 90 bytes lose cookies until at most 70 bytes remain; kept and already
    // removed cookies are not counted.
    for (size_t s = stored.size(); s-- > 0 && others > allowed;)
      if (counted(s)) {
        others -= cookie_header_bytes(stored[s]);
        removed[s] = true;
      }
  }
  for (size_t s = 0; s < stored.size(); ++s)
    if (removed[s]) sweep.remove.push_back(s);
  return sweep;
}

}  // namespace platform
