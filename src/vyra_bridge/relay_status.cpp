#include "vyra_bridge/relay_status.h"

#include <array>
#include <utility>

namespace vyra_bridge {
namespace {

constexpr std::string_view kBadGateway = "502 Bad Gateway";

// Statuses passed on as they are; every other 2xx is 200, the rest 502.
constexpr std::array<std::pair<long, std::string_view>, 7> kPassedOn{{
    {200, "200 OK"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
}};

}  // namespace

std::string_view relay_status_line(long upstream_status) {
  for (const auto& [status, line] : kPassedOn)
    if (status == upstream_status) return line;
  if (upstream_status >= 200 && upstream_status < 300) return "200 OK";
  return kBadGateway;
}

}  // namespace vyra_bridge
