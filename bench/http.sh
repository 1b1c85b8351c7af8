#!/usr/bin/env bash
# HTTP load: the program beside a bare cpp-httplib + SQLite server
# (bench/bare_http_server.cc) on the same database, in one run. For the
# framed pages /goods and / and for a static file, at 1, 8 and 64
# connections, wrk measures requests per second of both; the last column is
# the program's share of the bare server's rate.
#   bench/http.sh [seconds]          (10 s per run)
#   ZZ_BUILD=build-x bench/http.sh   (a build folder with ZZ_BENCH=ON; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
BUILD=${ZZ_BUILD:-build}
GOODS=${ZZ_GOODS:-60}
for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)"; exit 1; }
done
cmake --build "$BUILD" --target zazaviruvuz bare_http_server >/dev/null 2>&1 ||
  { echo "cannot build in $BUILD (configured with -DZZ_BENCH=ON?)"; exit 1; }

DATA=$(mktemp -d)
PORT=$((20000 + RANDOM % 20000))
BARE_PORT=$((PORT + 1))
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$DATA"' EXIT

"$BUILD/zazaviruvuz" -nobrowser -data "$DATA" -addr "127.0.0.1:$PORT" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 300); do
  grep -q "(данные:" "$DATA/zazaviruvuz.log" 2>/dev/null && break
  sleep 0.1
done

# Some goods in the first shop, and a signed-in administrator.
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
sqlite3 "$DATA/point.db" >/dev/null <<SQL
.timeout 5000
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $GOODS)
INSERT INTO goods(uuid, tenant_id, name, barcode, article, price, purchase, qty)
SELECT lower(hex(randomblob(16))), 1,
       'Смартфон Samsung Galaxy A' || (10 + i % 50) || ' ' || (i % 4 + 1) * 64 || ' ГБ, цвет №' || i,
       '46' || printf('%011d', i * 7919), 'SM-A' || i, 1500000 + i * 1234, 1200000 + i * 1000, (i % 7) * 1000
FROM n;
INSERT INTO sessions(token, user_id) SELECT '$TOKEN', id FROM users WHERE login = 'admin';
SQL

"$BUILD/bench/bare_http_server" "$DATA/point.db" "$BARE_PORT" static/app.css &
PIDS+=($!)
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$BARE_PORT/static" && break
  sleep 0.1
done

COOKIE="Cookie: zazaviruvuz=$TOKEN"
size() { curl -fs -H "$COOKIE" -o /dev/null -w '%{size_download}' "$1" || echo "?"; }
rps() {
  local c=$1 url=$2 out
  out=$(wrk -t"$((c < 4 ? c : 4))" -c"$c" -d"${SECS}s" -H "$COOKIE" "$url")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx"; return; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

printf '%-16s %8s %8s %6s %12s %12s %7s\n' "program" "bytes" "bare" "conns" "program r/s" "bare r/s" "ratio"
for pair in "/goods /page" "/ /page" "/static/app.css /static"; do
  read -r ours theirs <<<"$pair"
  ourSize=$(size "http://127.0.0.1:$PORT$ours")
  bareSize=$(size "http://127.0.0.1:$BARE_PORT$theirs")
  for c in 1 8 64; do
    a=$(rps "$c" "http://127.0.0.1:$PORT$ours")
    b=$(rps "$c" "http://127.0.0.1:$BARE_PORT$theirs")
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-16s %8s %8s %6s %12s %12s %7s\n' "$ours" "$ourSize" "$bareSize" "$c" "$a" "$b" "$ratio"
  done
done
