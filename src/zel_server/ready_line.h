#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel_server {

// The address a harness announced: http, host 127.0.0.1, an explicit port,
// no user information. Parts are kept in their serialised (encoded) form.
struct ReadyAddress {
  uint16_t port = 0;
  std::string path = "/";
  std::optional<std::string> query;     // without '?'; empty for a lone '?'
  std::optional<std::string> fragment;  // without '#'

  // The whole address, query and fragment included.
  std::string href() const;
  // Origin and path only.
  std::string without_query_and_fragment() const;
};

// Parses an absolute URL the way the URL standard does for the http scheme
// and keeps it only when it is a loopback harness address (see ReadyAddress).
std::optional<ReadyAddress> parse_harness_address(std::string_view text);

// The address announced after "zel web: " in a harness output line, if any.
std::optional<ReadyAddress> parse_ready_line(std::string_view line);

}  // namespace zel_server
