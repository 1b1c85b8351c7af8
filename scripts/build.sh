#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $BUILD_DIR).
# A unity build: each library's sources are compiled a few at a time in one
# unit, which parses the big headers once per batch instead of once per file
# and takes about a third of the processor time. ZZ_UNITY=OFF builds file by
# file; ZZ_TARGETS names the targets to build (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
unity=${ZZ_UNITY:-ON}
targets=()
for t in ${ZZ_TARGETS:-}; do targets+=(--target "$t"); done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DCMAKE_UNITY_BUILD="$unity" "$@"
if ! cmake --build "$BUILD_DIR" "${targets[@]}"; then
  [ "$unity" = ON ] || exit 1
  # Two files of one batch may define the same name in their anonymous
  # namespaces: rename one. Meanwhile the file-by-file build decides.
  echo "build.sh: the unity build failed; building file by file" >&2
  cmake -S . -B "$BUILD_DIR" -DCMAKE_UNITY_BUILD=OFF
  cmake --build "$BUILD_DIR" "${targets[@]}"
fi
