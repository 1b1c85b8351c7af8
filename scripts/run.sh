#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program on the data folder
# "data" (created with the database on first start). Extra arguments go to the
# program, e.g. scripts/run.sh -browser
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DZZ_BENCH=OFF >/dev/null
exec build/zazaviruvuz -data data "$@"
