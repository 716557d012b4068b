#pragma once
// Which stored cookies stand in for the ones the app set, or crowd them out.
// Cookies ignore ports, and any page's script may write one of the same name
// under another path or with another value: sent before the app's (a longer
// path first) and kept across a restart, it would speak for the session. A
// server reads a nameless cookie as its bare value, so "=name=x" speaks for
// "name" too. And cookies enough on the app's host make every request to it
// too large for its server to read. Kept free of WebKit.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct CookieId {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

struct CookieSweep {
  std::vector<size_t> remove;   // indexes into the stored cookies, ascending
  std::vector<size_t> restore;  // indexes into the owned cookies
};

// What all the cookies a request to an owned cookie's host can carry may
// take in its Cookie header. Servers commonly refuse a header line past 8 KiB
// (8,190 bytes with its name), and some a whole head past 16 KiB.
inline constexpr size_t kCookieHeaderBudget = 8000;

// Of the stored cookies (oldest first), every one that reads as an owned
// cookie's name (in any letter case, or nameless with a value of that name
// before its first "=" or alone) and is not that cookie (its name, value,
// path and domain; a leading dot of a domain aside) is to be removed. Of the
// other cookies on an owned cookie's host, the newest are to be removed until
// what is left fits beside the owned ones in `header_budget`. An owned cookie
// no longer stored is to be put back when one of its name took its place
// (the same name, domain and path); one that went otherwise (expired, or
// deleted) stays gone.
CookieSweep sweep_cookies(std::span<const CookieId> stored, std::span<const CookieId> owned,
                          size_t header_budget = kCookieHeaderBudget);

// The bytes a cookie takes in a Cookie header, its separator included.
size_t cookie_header_bytes(const CookieId& cookie);

}  // namespace platform
