#!/usr/bin/env bash
# The browser tests in headless Chromium against the program built in the
# folder given (build/ by default).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
[ -f tests/e2e/package.json ] || exit 0
binary="$PWD/$BUILD_DIR/zazaviruvuz"
cd tests/e2e
npm ci --no-audit --no-fund
# The browser files mostly wait on Chromium and the program: node's default
# of one file less than the cores runs them one by one on two cores.
ZZ_BINARY="$binary" node --test --test-concurrency="$(( $(nproc) > 2 ? $(nproc) : 2 ))"
