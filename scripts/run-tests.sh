#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite. Further
# arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
bash scripts/build.sh -DTAVO_BUILD_TESTS=ON "$@"
cd "${TAVO_BUILD_DIR:-build}"
# The end-to-end tests start their own Xvfb and WebKitWebDriver.
ctest --output-on-failure -j "$(nproc)" --timeout 600
