#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz — the template engine,
# its typed values against their JSON trees, and the workbook reader — and
# runs them side by side for N seconds each (first argument, default 60) from
# their seed corpora in tests/fuzz/corpus. A crash leaves its input in
# build-fuzz/ and fails the script. `fuzz.sh build` only builds them.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
source "$root/scripts/phase.sh"

# Only the fuzz targets are built: the engine, the reader and the fuzzers.
phase "fuzz build" bash -c 'cmake -S "$1" -B "$2" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZZ_FUZZ=ON -DZZ_SANITIZE=ON -DZZ_BENCH=OFF -DCMAKE_UNITY_BUILD=ON &&
  ninja -C "$2" template_fuzz template_values_fuzz xlsx_fuzz' fuzz "$root" "$build"
[ "$seconds" = build ] && exit 0

# Inputs found on the way go to scratch folders, so the committed corpora stay
# the small hand-made seed sets. Each fuzzer is one process on one core.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fuzz() {
  local name=$1 target=$2 corpus=$3 maxLen=$4
  mkdir -p "$work/$target"
  phase "fuzz $name" "$build/tests/$target" \
    -max_total_time="$seconds" -max_len="$maxLen" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/" -print_final_stats=1 \
    "$work/$target" "$root/tests/fuzz/corpus/$corpus"
}
pids=()
fuzz templates template_fuzz template 8192 & pids+=($!)
fuzz values template_values_fuzz template 8192 & pids+=($!)
fuzz workbooks xlsx_fuzz xlsx 65536 & pids+=($!)
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
exit "$rc"
