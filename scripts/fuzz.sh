#!/usr/bin/env bash
# Builds the template engine's libFuzzer target with clang in build-fuzz and
# runs it for N seconds (first argument, default 60) from the seed corpus in
# tests/fuzz/corpus/template. A crash leaves its input in build-fuzz/ and
# fails the script.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZZ_FUZZ=ON -DZZ_SANITIZE=ON -DZZ_BENCH=OFF
ninja -C "$build" -j4 template_fuzz

# Inputs found on the way go to a scratch folder, so the committed corpus stays
# the small hand-made seed set.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tests/template_fuzz" \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 \
  "$work" "$root/tests/fuzz/corpus/template"

# The workbook reader, from its seed workbooks in tests/fuzz/corpus/xlsx.
ninja -C "$build" -j4 xlsx_fuzz
xwork="$(mktemp -d)"
trap 'rm -rf "$work" "$xwork"' EXIT
"$build/tests/xlsx_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 \
  "$xwork" "$root/tests/fuzz/corpus/xlsx"
