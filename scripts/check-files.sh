#!/usr/bin/env bash
# Compiles every source file of a unity build on its own (syntax only, with
# the build's own flags and precompiled headers), so a file that uses what
# only an earlier file of its batch included fails here, not on the first
# build that batches it differently. Runs after the build it checks:
#
#   bash scripts/check-files.sh build
#
# Clang checks the syntax in about a third of GCC's time, so each target's
# precompiled header is made again for Clang, once, from the same header.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
db="$BUILD_DIR/compile_commands.json"
[ -f "$db" ] || { echo "check-files: no $db (build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed="$work/failed"
: > "$failed"

declare -A pchOf=()  # a unit's flags → its Clang header
pchs=0
pchJobs="$work/pch" fileJobs="$work/files"
: > "$pchJobs"
: > "$fileJobs"

# compile_commands.json as CMake writes it: "directory", "command" and
# "file" on lines of their own, in that order.
dir="" cmd=""
while IFS= read -r line; do
  case "$line" in
    *'"directory": '*) dir=${line#*: \"}; dir=${dir%\",} ;;
    *'"command": '*)
      # JSON's escapes undone: \\ is one backslash, \" one quote.
      cmd=${line#*: \"}; cmd=${cmd%\",}
      cmd=${cmd//\\\\/$'\x01'}; cmd=${cmd//\\\"/\"}; cmd=${cmd//$'\x01'/\\}
      ;;
    *'"file": '*)
      unit=${line#*: \"}; unit=${unit%\"*}
      case "$unit" in */Unity/unity_*) ;; *) continue ;; esac
      # The unit's own output and input give way to each source it batches;
      # Clang takes GCC's place and reads its own form of the header.
      flags=$(sed -E 's/ -o [^ ]+ -c [^ ]+$//; s/^[^ ]+ //' <<<"$cmd")
      header=$(sed -nE 's/.*-Winvalid-pch -include ([^ ]+).*/\1/p' <<<"$flags")
      use=""
      if [ -n "$header" ]; then
        flags=$(sed -E 's/ -Winvalid-pch -include [^ ]+//' <<<"$flags")
        if [ -z "${pchOf[$flags]:-}" ]; then
          pch="$work/h$((pchs++)).pch"
          pchOf[$flags]=$pch
          printf 'cd %q && clang++ %s -w -x c++-header %q -o %q 2>&1 || echo %q >> %q\n' \
            "$dir" "$flags" "$header" "$pch" "$header" "$failed" >> "$pchJobs"
        fi
        use="-include-pch ${pchOf[$flags]}"
      fi
      # A unit's first source sees nothing of another's: the build itself
      # compiled it alone.
      while IFS= read -r src; do
        printf 'cd %q && clang++ %s %s -w -fsyntax-only %q 2>&1 || echo %q >> %q\n' \
          "$dir" "$flags" "$use" "$src" "$src" "$failed" >> "$fileJobs"
      done < <(sed -nE 's/^#include "(.*)"$/\1/p' "$unit" | tail -n +2)
      ;;
  esac
done < "$db"

xargs -d '\n' -P "$(nproc)" -n 1 sh -c < "$pchJobs"
[ -s "$failed" ] || xargs -d '\n' -P "$(nproc)" -n 1 sh -c < "$fileJobs"
if [ -s "$failed" ]; then
  echo "check-files: these files do not compile on their own:" >&2
  sort "$failed" >&2
  exit 1
fi
echo "check-files: $(wc -l < "$fileJobs") files compile on their own"
