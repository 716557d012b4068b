#include "shell/setup.h"

namespace shell {

void setup_application(platform::App&) {}

}  // namespace shell
