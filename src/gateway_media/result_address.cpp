#include "gateway_media/result_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <cstring>
#include <memory>

#include "support/url.h"

namespace gateway_media {
namespace {

struct Ipv4Range {
  uint32_t base;
  int prefix;
};

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// Not public: this network, private, shared, loopback, link-local,
// documentation, benchmarking, multicast and reserved (broadcast included).
constexpr Ipv4Range kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
};

bool is_public_v4(uint32_t address) {
  for (const auto& range : kNonPublicV4) {
    uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return false;
  }
  return true;
}

uint32_t v4_of(const uint8_t* b) { return v4(b[0], b[1], b[2], b[3]); }

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool all_of(std::string_view text, bool (*digit)(char)) {
  for (char c : text)
    if (!digit(c)) return false;
  return true;
}

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host whose last label is a number is an IPv4 address to a URL parser, in
// any of the old forms ("0x7f.1", "2130706433", "017700000001"). A label is a
// number only as that parser reads one: digits (octal ones with a leading 0
// among them), or "0x" with hex digits (none at all counts). Letters alone,
// as in ".de" or ".cafe", are a name.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (all_of(last, is_decimal)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && all_of(last.substr(2), is_hex);
}

// The ASCII form libcurl would resolve for a host (UTS #46, non-transitional);
// none when the name does not convert. An ASCII host is only lower-cased.
std::optional<std::string> ascii_host(const std::string& host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return lower_ascii(host);
  char* converted = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
  std::string out(converted);
  idn2_free(converted);
  return lower_ascii(std::move(out));
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.v6 = true;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_public_ip(const IpAddress& address) {
  if (!address.v6) return is_public_v4(v4_of(address.bytes.data()));
  const uint8_t* b = address.bytes.data();
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return is_public_v4(v4_of(b + 12));
  if ((b[0] & 0xE0) != 0x20) return false;                                  // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

bool is_safe_data_url(std::string_view text) {
  if (text.size() > kMaxDataUrlBytes) return false;
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"})
    if (text.starts_with(prefix)) return true;
  return false;
}

std::optional<ResultUrl> check_result_url(std::string_view text, uint16_t port) {
  support::CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  std::string input(text);
  if (input.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = support::url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || lower_ascii(*scheme) != "https") return std::nullopt;
  auto user = support::url_part(url.get(), CURLUPART_USER);
  auto password = support::url_part(url.get(), CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty())) return std::nullopt;
  auto port_text = support::url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port_text || *port_text != std::to_string(port)) return std::nullopt;
  auto host = support::url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;

  ResultUrl out;
  out.port = port;
  if (host->front() == '[') {
    if (host->size() < 3 || host->back() != ']') return std::nullopt;
    auto address = IpAddress::parse(host->substr(1, host->size() - 2));
    if (!address || !address->v6) return std::nullopt;
    out.host = address->text();
    out.literal = address;
  } else {
    // libcurl would convert a name outside ASCII itself and resolve that form:
    // the converted form is the one checked, pinned and fetched.
    auto ascii = ascii_host(*host);
    if (!ascii || ascii->empty()) return std::nullopt;
    out.host = std::move(*ascii);
    if (ends_in_number(out.host)) {
      in_addr parsed{};
      std::string dotted = out.host.ends_with('.') ? out.host.substr(0, out.host.size() - 1) : out.host;
      if (::inet_aton(dotted.c_str(), &parsed) != 1) return std::nullopt;
      IpAddress address;
      std::memcpy(address.bytes.data(), &parsed, 4);
      out.host = address.text();
      out.literal = address;
    }
    if (curl_url_set(url.get(), CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  }
  auto address = support::url_part(url.get(), CURLUPART_URL);
  if (!address) return std::nullopt;
  out.address = std::move(*address);
  if (out.literal) {
    if (!is_public_ip(*out.literal)) return std::nullopt;
    return out;
  }
  // "localhost." is "localhost": the name test ignores a final dot.
  std::string_view name = out.host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.find('.') == std::string_view::npos) return std::nullopt;
  if (name.ends_with(".local") || name.ends_with(".localhost")) return std::nullopt;
  return out;
}

}  // namespace gateway_media
