#!/usr/bin/env bash
# Installs what is needed, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
TAVO_BUILD_TESTS=OFF bash scripts/build.sh -DTAVO_BUILD_TESTS=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "tavo-rizo: no display found (DISPLAY is not set); run it under a desktop session or as: xvfb-run -a scripts/run-app.sh" >&2
  exit 1
fi
exec build/bin/tavo-rizo "$@"
