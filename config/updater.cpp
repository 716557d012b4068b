#include "config/updater.h"

namespace config {

platform::UpdaterSettings updater_settings() {
  return {
      .endpoint = "https://download.tavowork.com/latest.json",
      // Base64 of the release key's two-line minisign public-key file.
      .public_key =
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTJFMjJGQ0UxMDZEM0U2ClJXVG0wd2JoL0NJdUR2R0JKNHFq"
          "NCtwM205QXQzTktVWE5oeXY5VTlETVNoMjNMalBQa1dIL1RPCg==",
  };
}

}  // namespace config
