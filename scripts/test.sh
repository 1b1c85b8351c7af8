#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and HTTP
# tests under ctest, then the browser tests in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR bash scripts/build.sh "$@"
# Most tests wait on sockets and child processes: run more than the cores.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(( $(nproc) * 2 ))"
if [ -f tests/e2e/package.json ] && [ -z "${SKIP_E2E:-}" ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund && ZZ_BINARY="$PWD/../../$BUILD_DIR/zazaviruvuz" node --test)
fi
