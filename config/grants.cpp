#include "config/grants.h"

namespace config {

bool command_allowed(std::string_view, std::string_view, std::string_view) { return false; }

}  // namespace config
