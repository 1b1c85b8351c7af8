#!/usr/bin/env bash
# Builds the template engine's libFuzzer target with clang in build-fuzz and
# runs it for N seconds (first argument, default 60) from the seed corpus in
# tests/fuzz/corpus/template. A crash leaves its input in build-fuzz/ and
# fails the script.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
source "$root/scripts/phase.sh"

# Only the two fuzz targets are built: the engine, the reader and the fuzzers.
phase "fuzz build" bash -c 'cmake -S "$1" -B "$2" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZZ_FUZZ=ON -DZZ_SANITIZE=ON -DZZ_BENCH=OFF -DCMAKE_UNITY_BUILD=ON && ninja -C "$2" template_fuzz xlsx_fuzz' fuzz "$root" "$build"

# Inputs found on the way go to a scratch folder, so the committed corpus stays
# the small hand-made seed set.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
phase "fuzz templates" "$build/tests/template_fuzz" \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 \
  "$work" "$root/tests/fuzz/corpus/template"

# The typed values against their JSON trees, from the same seed templates.
ninja -C "$build" -j4 template_values_fuzz
mkdir -p "$work/values"
phase "fuzz values" "$build/tests/template_values_fuzz" \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 \
  "$work/values" "$root/tests/fuzz/corpus/template"

# The workbook reader, from its seed workbooks in tests/fuzz/corpus/xlsx.
xwork="$(mktemp -d)"
trap 'rm -rf "$work" "$xwork"' EXIT
phase "fuzz workbooks" "$build/tests/xlsx_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 \
  "$xwork" "$root/tests/fuzz/corpus/xlsx"
