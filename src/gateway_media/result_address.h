#pragma once
// Which result addresses the system keeps and fetches: data URLs of three
// image types, and https links to public hosts only (the links come from a
// third party, and a fetch must never reach this machine or a private network).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_media {

inline constexpr size_t kMaxDataUrlBytes = 50'331'648;  // 48 MiB of text
inline constexpr uint16_t kResultPort = 443;

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddress> parse(std::string_view text);  // dotted IPv4 or IPv6 text
  std::string text() const;
};

bool is_public_ip(const IpAddress& address);

bool is_safe_data_url(std::string_view text);

// The parts of a result link that passed the test.
struct ResultUrl {
  std::string address;  // the link with its host in the checked form, to fetch instead of the original
  std::string host;     // lower-case ASCII (an internationalised name converted); an IPv6 literal without brackets
  std::optional<IpAddress> literal;
  uint16_t port = kResultPort;
};

// https, no user information, the given port (443 but in tests), and a host
// that is a public address or a dotted name outside ".local"/".localhost".
// A name outside ASCII is judged in its ASCII form; one without refuses.
std::optional<ResultUrl> check_result_url(std::string_view text, uint16_t port = kResultPort);
inline bool is_safe_result_url(std::string_view text) { return check_result_url(text).has_value(); }

}  // namespace gateway_media
