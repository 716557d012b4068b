#include "config/updater.h"

namespace config {

platform::UpdaterSettings updater_settings() { return {}; }

}  // namespace config
