#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: packages already present are skipped, apt-get update runs once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libsqlite3-dev sqlite3
  libcpp-httplib-dev libssl-dev nlohmann-json3-dev libcrypt-dev libicu-dev
  libwebkit2gtk-4.1-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth wrk curl
  chromium fonts-open-sans fonts-dejavu-core
  sane-utils
  libcairo2-dev libpango1.0-dev libjpeg62-turbo-dev fonts-liberation2
  fonts-noto-color-emoji
  poppler-utils
  libre2-dev
  libzip-dev libxml2-dev libpugixml-dev libxlsxwriter-dev zlib1g-dev
  libzint-dev zbar-tools
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  zenity
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
