#pragma once
#include <string_view>

namespace config {

// May the window with this label, showing the page at this address, call the command?
bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command);

}  // namespace config
