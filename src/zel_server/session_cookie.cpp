/*
 * Turns a Set-Cookie header into a platform::Cookie. parse_set_cookie splits the name=value pair
 * from the ';'-separated attributes and hands Expires values to parse_cookie_date, which cuts the
 * text into tokens, picks the first time, day, month and year among them and converts them to
 * epoch seconds with timegm. The helpers are ASCII-only: trimming covers only space and tab, and
 * case folding only A to Z.
 */
#include "zel_server/session_cookie.h"

#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace zel_server {
namespace {

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tab, space and the printable punctuation ranges split tokens; digits, letters and ':' do not, so
// "10:18:14" stays one token.
bool is_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*max DIGIT followed by nothing or a non-digit; the digits' value.
std::optional<int> leading_number(std::string_view token, size_t min, size_t max, size_t& used) {
  // Every leading digit is counted, so "123" fails a max of 2 rather than yielding 12; used is
  // written only on success.
  size_t n = 0;
  while (n < token.size() && is_digit(token[n])) ++n;
  if (n < min || n > max) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  used = n;
  return value;
}

bool parse_time(std::string_view token, int& h, int& m, int& s) {
  size_t used = 0;
  auto hh = leading_number(token, 1, 2, used);
  // Each field takes 1 or 2 digits; the hour and minute must be followed by ':', while anything
  // after the seconds is ignored, so "9:5:07pm" gives 9, 5 and 7.
  if (!hh || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto mm = leading_number(token, 1, 2, used);
  if (!mm || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto ss = leading_number(token, 1, 2, used);
  if (!ss) return false;
  h = *hh;
  m = *mm;
  s = *ss;
  return true;
}

}  // namespace

std::optional<int64_t> parse_cookie_date(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  // Each token fills at most one field, tried as time, day, month, year; a filled field is never
  // tried again, so "09" becomes the day and a later "2021" skips day and month and becomes the
  // year.
  for (auto token : tokens) {
    int h, m, s;
    size_t used = 0;
    if (!hour && parse_time(token, h, m, s)) {
      hour = h;
      minute = m;
      second = s;
      continue;
    }
    if (!day) {
      if (auto d = leading_number(token, 1, 2, used)) {
        day = d;
        continue;
      }
    }
    // Only the first three letters are compared, so "January" and "JANx" both give month 1.
    if (!month && token.size() >= 3) {
      bool found = false;
      for (int k = 0; k < 12; ++k)
        if (iequals(token.substr(0, 3), months[k])) {
          month = k + 1;
          found = true;
          break;
        }
      if (found) continue;
    }
    if (!year) {
      if (auto y = leading_number(token, 2, 4, used)) {
        year = y;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Values 70 to 99 become 1970 to 1999 and 0 to 69 become 2000 to 2069, so 99 gives 1999, while
  // 123 stays 123 and fails the 1601 floor below.
  if (y >= 70 && y <= 99) y += 1900;
  else if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, so no local time zone enters the result.
  time_t t = ::timegm(&tm);
  // timegm rolls 31 February over into March: such a date does not exist.
  std::tm check{};
  ::gmtime_r(&t, &check);
  if (check.tm_mday != *day || check.tm_mon != *month - 1) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<platform::Cookie> parse_set_cookie(std::string_view header) {
  // The pair ends at the first ';'; attributes keeps that ';' so the loop below drops exactly one
  // separator per round.
  size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  std::string_view attributes = semi == std::string_view::npos ? std::string_view() : header.substr(semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_wsp(pair.substr(0, eq));
  std::string_view value = trim_wsp(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;

  platform::Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = std::string(value);
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ';'
    size_t next = attributes.find(';');
    std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    size_t av_eq = av.find('=');
    std::string_view av_name = trim_wsp(av.substr(0, av_eq));
    // An attribute without '=' gets an empty value, which is all Secure and HttpOnly need.
    std::string_view av_value = av_eq == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(av_eq + 1));
    // Names match case-insensitively; Domain, Path, SameSite and any unknown attribute fall
    // through and are ignored.
    if (iequals(av_name, "expires")) {
      if (auto when = parse_cookie_date(av_value)) cookie.expires_unix = *when;
    } else if (iequals(av_name, "max-age")) {
      // Values such as "+5", "abc" or a lone "-" are skipped, leaving any earlier Max-Age in
      // place.
      if (av_value.empty() || !(is_digit(av_value[0]) || av_value[0] == '-')) continue;
      bool negative = av_value[0] == '-';
      std::string_view digits = negative ? av_value.substr(1) : av_value;
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      int64_t seconds = 0;
      for (char c : digits) {
        // Values beyond int64 saturate at its maximum instead of wrapping, so a twenty-digit
        // Max-Age yields INT64_MAX.
        if (seconds > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          seconds = std::numeric_limits<int64_t>::max();
          break;
        }
        seconds = seconds * 10 + (c - '0');
      }
      // Zero or less expires the cookie at once.
      cookie.max_age_seconds = negative ? 0 : seconds;
    } else if (iequals(av_name, "secure")) {
      cookie.secure = true;
    } else if (iequals(av_name, "httponly")) {
      cookie.http_only = true;
    }
  }
  return cookie;
}

}  // namespace zel_server
