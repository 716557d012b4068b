#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: when everything is present it only runs one dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libsodium-dev libidn2-dev libarchive-dev zlib1g-dev libicu-dev libsqlite3-dev
  libxml2-dev libzip-dev libpoppler-cpp-dev libtesseract-dev tesseract-ocr-chi-sim tesseract-ocr-eng
  libcairo2-dev libpango1.0-dev
  poppler-utils tesseract-ocr  # the text-extraction and import benchmarks' references
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool zenity xdg-utils webkit2gtk-driver fonts-noto-cjk
  curl ca-certificates minisign python3 python3-yaml nodejs
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
