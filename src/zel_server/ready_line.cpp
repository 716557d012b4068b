#include "zel_server/ready_line.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <vector>

#include "support/url.h"

#include <fmt/format.h>

namespace zel_server {
namespace {

// The address may follow this text anywhere in the line, not only at its start.
constexpr std::string_view kReadyMarker = "zel web: ";

// Matches the code points of Unicode's White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point at i of valid UTF-8 text and its length.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte or an invalid byte counts
  // as one unit.
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut short by the end of the text yields its lead byte alone, so scans still
  // advance.
  if (i + len > s.size()) return {c, 1};
  if (len == 1) return {c, 1};
  uint32_t cp = c & (0x7F >> len);
  // Each continuation byte adds six bits: E2 80 A8 gives 0x2028.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// The first piece of text between Unicode white space.
std::string_view first_piece(std::string_view s) {
  size_t i = 0;
  // Leading white space is skipped, and the piece ends at the next white space, so "  a b" gives
  // "a".
  while (i < s.size()) {
    auto [cp, len] = decode(s, i);
    if (!is_white_space(cp)) break;
    i += len;
  }
  size_t start = i;
  while (i < s.size()) {
    auto [cp, len] = decode(s, i);
    if (is_white_space(cp)) break;
    i += len;
  }
  return s.substr(start, i - start);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One part of an IPv4 address as the URL standard reads it: 0x hex, a
// leading 0 octal, else decimal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // For example, "0x7f" is read in base 16, "0177" in base 8 and "127" in base 10; all three give
  // 127.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Stopping here keeps long digit runs from overflowing 64 bits; such a value fails every range
    // check in serialise_host.
    if (value > 0xFFFFFFFFull * 256) return value;  // too large either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The host as the URL standard serialises it: IPv4 forms become dotted
// decimal (127.1 -> 127.0.0.1, a trailing dot dropped). None when a host that
// ends in a number is no valid IPv4 address.
std::optional<std::string> serialise_host(std::string host) {
  for (char& c : host) c = ascii_lower(c);
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  // IPv4 parsing applies only when the last part is all digits, or 0x followed by hex digits; any
  // other host comes back lowered as it is.
  bool ends_in_number = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!ends_in_number && last.size() >= 2 && last[0] == '0' && last[1] == 'x')
    ends_in_number = last.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!ends_in_number) return host;
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes the others leave: with two numbers the limit is 1 << 24, and
  // "127.1" gives 127 << 24 plus 1, that is 127.0.0.1.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

enum class EncodeSet { Path, Query, Fragment };

// Bytes outside printable ASCII are always encoded, and each set adds its own characters. "%" is
// never encoded, so escapes already present stay as they are.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool encode = c < 0x20 || c > 0x7E;
    switch (set) {
      case EncodeSet::Fragment:
        encode = encode || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        break;
      case EncodeSet::Query:
        encode = encode || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        break;
      case EncodeSet::Path:
        encode = encode || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                 c == '{' || c == '}';
        break;
    }
    if (encode) out += fmt::format("%{:02X}", c);
    else out.push_back(ch);
  }
  return out;
}

}  // namespace

std::string ReadyAddress::href() const {
  std::string out = without_query_and_fragment();
  if (query) out += "?" + *query;
  // An empty fragment still adds "#", so a bare trailing mark survives.
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string ReadyAddress::without_query_and_fragment() const {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::optional<ReadyAddress> parse_harness_address(std::string_view input) {
  // The standard first trims C0 controls and spaces and drops tabs and
  // line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = ascii_lower(c);
  // The scheme is compared after ASCII lowering, so "HTTP:" is accepted; every other scheme is
  // refused.
  if (scheme != "http") return std::nullopt;

  // Special schemes: any run of slashes or backslashes leads to the
  // authority, and a backslash counts as a slash before the query.
  std::string rest = text.substr(colon + 1);
  size_t skip = rest.find_first_not_of("/\\");
  rest.erase(0, skip == std::string::npos ? rest.size() : skip);
  size_t tail = rest.find_first_of("?#");
  for (size_t i = 0; i < std::min(tail, rest.size()); ++i)
    if (rest[i] == '\\') rest[i] = '/';
  // Remembered so that a "#" with no fragment text returned can still give an empty fragment
  // below.
  bool has_fragment_mark = rest.find('#') != std::string::npos;

  support::CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  std::string normalised = "http://" + rest;
  if (curl_url_set(url.get(), CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;

  auto raw_host = support::url_part(url.get(), CURLUPART_HOST);
  if (!raw_host) return std::nullopt;
  auto host = serialise_host(*raw_host);
  // The host is compared after serialising, so forms such as 127.1 are accepted as 127.0.0.1.
  if (!host || *host != "127.0.0.1") return std::nullopt;

  // The default port 80 counts as no port.
  auto port_text = support::url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port_text) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
  // For example, "43127" gives 43127, while "99999", "80" or trailing text gives none.
  if (ec != std::errc() || end != port_text->data() + port_text->size() || port > 65535 || port == 80)
    return std::nullopt;

  auto user = support::url_part(url.get(), CURLUPART_USER);
  auto password = support::url_part(url.get(), CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty())) return std::nullopt;

  ReadyAddress address;
  address.port = static_cast<uint16_t>(port);
  address.path = percent_encode(support::url_part(url.get(), CURLUPART_PATH).value_or("/"), EncodeSet::Path);
  if (address.path.empty()) address.path = "/";
  if (auto query = support::url_part(url.get(), CURLUPART_QUERY)) address.query = percent_encode(*query, EncodeSet::Query);
  if (auto fragment = support::url_part(url.get(), CURLUPART_FRAGMENT))
    address.fragment = percent_encode(*fragment, EncodeSet::Fragment);
  else if (has_fragment_mark)
    address.fragment = "";
  return address;
}

std::optional<ReadyAddress> parse_ready_line(std::string_view line) {
  auto at = line.find(kReadyMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto piece = first_piece(line.substr(at + kReadyMarker.size()));
  // A marker at the end of the line, or followed only by white space, gives none; text after the
  // address is ignored.
  if (piece.empty()) return std::nullopt;
  return parse_harness_address(piece);
}

}  // namespace zel_server
