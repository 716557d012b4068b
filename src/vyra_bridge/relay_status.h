#pragma once
// The relay's status line for each upstream status.
#include <string_view>

namespace vyra_bridge {

std::string_view relay_status_line(long upstream_status);

}  // namespace vyra_bridge
