#pragma once
#include "platform/api/builder.h"

namespace config {

// The release-manifest endpoint and the minisign public key of update
// packages, as built into the program.
platform::UpdaterSettings updater_settings();

}  // namespace config
