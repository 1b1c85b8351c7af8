#!/usr/bin/env bash
# HTTP load run: a framed page and a static file at 1, 8 and 64 connections,
# printing requests per second and the 99th-percentile latency.
#   bench/http.sh [page] [seconds]     (default page /goods, 10 s per run)
set -euo pipefail
cd "$(dirname "$0")/.."
PAGE=${1:-/goods}
SECS=${2:-10}
BIN=${ZZ_BINARY:-build/zazaviruvuz}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)"; exit 1; }

DATA=$(mktemp -d)
PORT=$((20000 + RANDOM % 20000))
trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; rm -rf "$DATA"' EXIT
"$BIN" -nobrowser -data "$DATA" -addr "127.0.0.1:$PORT" 2>/dev/null &
PID=$!
for _ in $(seq 100); do
  grep -q "(данные:" "$DATA/zazaviruvuz.log" 2>/dev/null && break
  sleep 0.1
done
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
sqlite3 "$DATA/point.db" "INSERT INTO sessions(token, user_id) SELECT '$TOKEN', id FROM users WHERE login = 'admin';"

printf '%-28s %6s %12s %10s\n' "target" "conns" "req/s" "p99"
for target in "$PAGE" /static/app.css; do
  for c in 1 8 64; do
    out=$(wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${SECS}s" --latency \
      -H "Cookie: zazaviruvuz=$TOKEN" "http://127.0.0.1:$PORT$target")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    status=$(grep -c "Non-2xx" <<<"$out" || true)
    printf '%-28s %6s %12s %10s%s\n' "$target" "$c" "$rps" "$p99" "$([ "$status" != 0 ] && echo '  (non-2xx answers!)')"
  done
done
