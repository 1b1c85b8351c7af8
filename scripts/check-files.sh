#!/usr/bin/env bash
# Compiles every source file of a unity build on its own (syntax only, with
# the build's own flags and precompiled headers), so a file that uses what
# only an earlier file of its batch included fails here, not on the first
# build that batches it differently. Runs after the build it checks:
#
#   bash scripts/check-files.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
db="$BUILD_DIR/compile_commands.json"
[ -f "$db" ] || { echo "check-files: no $db (build first)" >&2; exit 1; }

jobs=$(mktemp)
failed=$(mktemp)
trap 'rm -f "$jobs" "$failed"' EXIT

# compile_commands.json as CMake writes it: "directory", "command" and
# "file" on lines of their own, in that order.
dir="" cmd=""
while IFS= read -r line; do
  case "$line" in
    *'"directory": '*) dir=${line#*: \"}; dir=${dir%\",} ;;
    *'"command": '*) cmd=${line#*: \"}; cmd=${cmd%\",}; cmd=${cmd//\\\"/\"} ;;
    *'"file": '*)
      unit=${line#*: \"}; unit=${unit%\"*}
      case "$unit" in */Unity/unity_*) ;; *) continue ;; esac
      # The unit's own output and input give way to each source it batches.
      base=$(sed -E 's/ -o [^ ]+ -c [^ ]+$//' <<<"$cmd")
      while IFS= read -r src; do
        printf 'cd %q && %s -fsyntax-only %q 2>&1 || echo %q >> %q\n' \
          "$dir" "$base" "$src" "$src" "$failed" >> "$jobs"
      done < <(sed -nE 's/^#include "(.*)"$/\1/p' "$unit")
      ;;
  esac
done < "$db"

count=$(wc -l < "$jobs")
xargs -d '\n' -P "$(nproc)" -n 1 sh -c < "$jobs"
if [ -s "$failed" ]; then
  echo "check-files: these files do not compile on their own:" >&2
  sort "$failed" >&2
  exit 1
fi
echo "check-files: $count files compile on their own"
