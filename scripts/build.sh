#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $BUILD_DIR).
# A unity build: each target's sources are compiled a few at a time in one
# unit, which parses the big headers once per batch instead of once per file
# and takes about a third of the processor time. ZZ_UNITY=OFF builds file by
# file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DCMAKE_UNITY_BUILD=${ZZ_UNITY:-ON} "$@"
cmake --build "$BUILD_DIR"
