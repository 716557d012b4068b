#pragma once
#include "platform/api/builder.h"

namespace config {

// The whole built-in configuration: identity, the three windows, the grant
// check and the updater settings. No side effects.
platform::AppContext build_app_context();

}  // namespace config
