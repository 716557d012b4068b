#pragma once
// Which stored cookies stand in for the ones the app set. Cookies ignore
// ports, and any page's script may write one of the same name under another
// path or with another value: sent before the app's (a longer path first)
// and kept across a restart, it would speak for the session. Kept free of
// WebKit.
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
  std::vector<size_t> remove;   // indexes into the stored cookies
  std::vector<size_t> restore;  // indexes into the owned cookies
};

// Of the stored cookies, every one of an owned cookie's name that is not that
// cookie (its value, path and domain; a leading dot of a domain aside) is to
// be removed. An owned cookie no longer stored is to be put back when one of
// those took its place (the same name, domain and path); one that went
// otherwise (expired, or deleted) stays gone.
CookieSweep sweep_cookies(std::span<const CookieId> stored, std::span<const CookieId> owned);

}  // namespace platform
