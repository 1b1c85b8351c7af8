#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and HTTP
# tests under ctest, then the browser tests in headless Chromium. Each step
# tells its time; ZZ_PHASE_LABEL names the pass in those lines.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh
label=${ZZ_PHASE_LABEL:-}${ZZ_PHASE_LABEL:+ }
phase "${label}install" bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
phase "${label}build" env BUILD_DIR="$BUILD_DIR" bash scripts/build.sh "$@"
# One ctest test is one suite's process; most of them wait on sockets and
# child processes, so run more than the cores.
phase "${label}ctest" ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(( $(nproc) * 2 ))"
if [ -z "${SKIP_E2E:-}" ]; then
  phase "${label}e2e" bash scripts/e2e.sh "$BUILD_DIR"
fi
