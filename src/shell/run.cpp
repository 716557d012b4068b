#include "shell/run.h"

#include <cstdio>
#include <cstdlib>

namespace shell {

[[noreturn]] void run_application(int, char**) {
  std::fputs("not built yet\n", stderr);
  std::exit(1);
}

}  // namespace shell
