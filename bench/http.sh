#!/usr/bin/env bash
# HTTP load: the program beside a bare cpp-httplib + SQLite server
# (bench/bare_http_server.cc) on the same database. For /goods (a page of
# 500 goods), "/" and a static file, at 1, 8 and 64 connections, wrk
# measures requests per second of both, the program and the bare server in
# turns, several rounds; the ratio is the program's share of the bare
# server's rate, its median over the rounds with the lowest and highest.
#   bench/http.sh [seconds] [rounds]   (5 s per run, 3 rounds)
#   ZZ_BUILD=/tmp/x bench/http.sh      (the build folder, outside the checkout;
#                                       configured here when it is new)
#   ZZ_GOODS=2000 bench/http.sh        (goods in the shop; the page shows 500)
#   ZZ_SHOP=/tmp/grown-shops/shop-1m bench/http.sh
#                                      (a copy of a grown shop's data folder,
#                                       bench/grown_shop.h, instead of the
#                                       fresh one; measured once the program's
#                                       start-up copy is written)
#   ZZ_ONLY=/goods bench/http.sh       (one page only: /goods, / or /static/app.css)
#   ZZ_PROGRAM=/tmp/old/zazaviruvuz bench/http.sh
#                                      (another build of the program, against
#                                       the same bare server)
#   ZZ_PROGRAM=… ZZ_BARE=…/bare_http_server bench/http.sh
#                                      (both given: nothing is built)
# The program's resident memory after bursts of large pages instead:
#   ZZ_GOODS=30000 bench/http.sh memory [bursts] [clients]
#                                      (3 bursts of 64 concurrent price lists,
#                                       each followed by ZZ_IDLE=10 s idle, then
#                                       /goods under wrk at 64 connections for
#                                       ZZ_SECS=10 s)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd -P)
MODE=rate
if [ "${1:-}" = memory ]; then
  MODE=memory
  shift
fi
SECS=${1:-5}
ROUNDS=${2:-3}
GOODS=${ZZ_GOODS:-500}
BUILD=${ZZ_BUILD:-/tmp/zazaviruvuz-bench-$(id -u)-$(printf '%s' "$SRC" | cksum | cut -d' ' -f1)}
for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)"; exit 1; }
done
PROGRAM=${ZZ_PROGRAM:-$BUILD/zazaviruvuz}
BARE=${ZZ_BARE:-$BUILD/bench/bare_http_server}
if [ -z "${ZZ_PROGRAM:-}" ] || [ -z "${ZZ_BARE:-}" ]; then
  mkdir -p "$BUILD"
  BUILD=$(cd "$BUILD" && pwd -P)
  case "$BUILD/" in
    "$SRC"/*) echo "the build folder $BUILD is inside the checkout; choose one outside (ZZ_BUILD)"; exit 1 ;;
  esac
  PROGRAM=${ZZ_PROGRAM:-$BUILD/zazaviruvuz}
  BARE=${ZZ_BARE:-$BUILD/bench/bare_http_server}
  for tool in cmake ninja; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)"; exit 1; }
  done
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_BENCH=ON "${launcher[@]}" >/dev/null ||
      { echo "cannot configure $BUILD"; exit 1; }
  fi
  echo "building in $BUILD"
  cmake --build "$BUILD" --target zazaviruvuz bare_http_server -- -j"${ZZ_JOBS:-3}" >/dev/null ||
    { echo "cannot build in $BUILD (configured with -DZZ_BENCH=ON?)"; exit 1; }
fi

DATA=$(mktemp -d)
PORT=$((20000 + RANDOM % 20000))
BARE_PORT=$((PORT + 1))
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$DATA"' EXIT

SHOP=${ZZ_SHOP:-}
if [ -n "$SHOP" ]; then
  [ -f "$SHOP/point.db" ] || { echo "no shop in $SHOP (build/bench/grown_shop_bench makes them)"; exit 1; }
  cp -r "$SHOP/." "$DATA/"
  GOODS=$(sqlite3 "$DATA/point.db" "SELECT count(*) FROM goods")
fi

"$PROGRAM" -nobrowser -data "$DATA" -addr "127.0.0.1:$PORT" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 300); do
  grep -q "(данные:" "$DATA/zazaviruvuz.log" 2>/dev/null && break
  sleep 0.1
done
# A grown shop's daily copy, made at start, would read the whole file
# during the first runs.
if [ -n "$SHOP" ]; then
  for _ in $(seq 1200); do
    grep -q "резервная копия" "$DATA/zazaviruvuz.log" 2>/dev/null && break
    sleep 0.1
  done
fi

# Goods spread over the shop's categories, and a signed-in administrator.
# The memory size is parenthesised: || binds tighter than *.
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The search index's trigger calls the program's own functions, which this
# sqlite3 lacks: it stands aside while the rows go in (the pages measured
# here do not search).
if [ -z "$SHOP" ]; then
  TERMS=$(sqlite3 "$DATA/point.db" "SELECT sql FROM sqlite_master WHERE name = 'goods_terms_insert'")
  sqlite3 "$DATA/point.db" >/dev/null <<SQL
.timeout 5000
DROP TRIGGER goods_terms_insert;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $GOODS)
INSERT INTO goods(uuid, tenant_id, category_id, name, barcode, article, price, purchase, qty, condition)
SELECT lower(hex(randomblob(16))), 1,
       (SELECT id FROM (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM categories WHERE tenant_id = 1)
        WHERE k = i % (SELECT count(*) FROM categories WHERE tenant_id = 1)),
       'Смартфон Samsung Galaxy A' || (10 + i % 50) || ' ' || ((i % 4 + 1) * 64) || ' ГБ, цвет №' || i,
       '46' || printf('%011d', i * 7919), 'SM-A' || i, 1500000 + i * 1234, 1200000 + i * 1000, (i % 7) * 1000,
       CASE WHEN i % 3 = 0 THEN 'new' ELSE 'used' END
FROM n;
$TERMS;
SQL
fi
# The program keeps the token's SHA-256; the bare server reads it as sent.
DIGEST=$(printf %s "$TOKEN" | sha256sum | cut -d' ' -f1)
sqlite3 "$DATA/point.db" ".timeout 5000" \
  "INSERT INTO sessions(token, user_id) SELECT '$DIGEST', id FROM users WHERE login = 'admin'" \
  "INSERT INTO sessions(token, user_id) SELECT '$TOKEN', id FROM users WHERE login = 'admin'" >/dev/null

COOKIE="Cookie: zazaviruvuz=$TOKEN"
size() { curl -fs -H "$COOKIE" -o /dev/null -w '%{size_download}' "$1" || echo "?"; }
if [ "$MODE" = memory ]; then
  BURSTS=${1:-3}
  CLIENTS=${2:-64}
  SECS=${ZZ_SECS:-10}
  PID=${PIDS[0]}
  # Resident memory of the program, in MB: all of it, its own (anonymous)
  # and the mapped files (the database, once per reader that maps it).
  mem() {
    awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} END {printf "%6.0f %6.0f %6.0f", r / 1024, a / 1024, f / 1024}' \
      "/proc/$PID/status"
  }
  quiet() { sleep "${ZZ_IDLE:-10}"; }
  burst() {
    local i
    for i in $(seq "$CLIENTS"); do
      curl -fs -H "$COOKIE" -o /dev/null "http://127.0.0.1:$PORT/reports/pricelist" &
    done
    wait $(jobs -p | grep -v "^${PIDS[0]}$") 2>/dev/null || true
  }
  echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $GOODS goods; price list of $(size "http://127.0.0.1:$PORT/reports/pricelist") bytes"
  printf '%-28s %6s %6s %6s\n' "after" "RSS" "anon" "file"
  printf '%-28s %s\n' "start, one page of each" "$(mem)"
  for b in $(seq "$BURSTS"); do
    burst
    printf '%-28s %s\n' "burst $b: $CLIENTS price lists" "$(mem)"
    quiet
    printf '%-28s %s\n' "  then ${ZZ_IDLE:-10} s idle" "$(mem)"
  done
  out=$(wrk -t4 -c64 -d"${SECS}s" -H "$COOKIE" "http://127.0.0.1:$PORT/goods")
  printf '%-28s %s   (%s r/s)\n' "/goods, 64 conns, $SECS s" "$(mem)" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  quiet
  printf '%-28s %s\n' "  then ${ZZ_IDLE:-10} s idle" "$(mem)"
  exit 0
fi

"$BARE" "$DATA/point.db" "$BARE_PORT" "$SRC/static/app.css" &
PIDS+=($!)
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$BARE_PORT/static" && break
  sleep 0.1
done

# "rate p99-in-ms timeouts" of one wrk run.
rps() {
  local c=$1 secs=$2 url=$3 out
  out=$(wrk -t"$((c < 4 ? c : 4))" -c"$c" -d"${secs}s" --latency -H "$COOKIE" "$url")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx - -"; return; fi
  awk '/Requests\/sec/ {rate = $2}
       $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                    p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v}
       /Socket errors/ {t = $NF}
       END {printf "%s %.1f %d\n", rate, p99, t}' <<<"$out"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : "-"}'; }

echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $SECS s per run, $ROUNDS rounds in turns; $GOODS goods"
printf '%-16s %8s %8s %6s %12s %12s %7s %12s %9s %9s %8s\n' "page" "bytes" "bare" "conns" "program r/s" "bare r/s" \
  "ratio" "min-max" "p99 ms" "bare p99" "timeouts"
for pair in "/goods /goods" "/ /home" "/static/app.css /static"; do
  read -r ours theirs <<<"$pair"
  [ -z "${ZZ_ONLY:-}" ] || [ "$ours" = "$ZZ_ONLY" ] || continue
  ourURL="http://127.0.0.1:$PORT$ours"
  bareURL="http://127.0.0.1:$BARE_PORT$theirs"
  ourSize=$(size "$ourURL")
  bareSize=$(size "$bareURL")
  rps 8 1 "$ourURL" >/dev/null
  rps 8 1 "$bareURL" >/dev/null
  for c in 1 8 64; do
    as=() bs=() rs=() ap=() bp=() at=0 bt=0
    for r in $(seq "$ROUNDS"); do
      if [ $((r % 2)) -eq 1 ]; then
        read -r a pa ta < <(rps "$c" "$SECS" "$ourURL")
        read -r b pb tb < <(rps "$c" "$SECS" "$bareURL")
      else
        read -r b pb tb < <(rps "$c" "$SECS" "$bareURL")
        read -r a pa ta < <(rps "$c" "$SECS" "$ourURL")
      fi
      as+=("$a") bs+=("$b") ap+=("$pa") bp+=("$pb")
      at=$((at + ${ta/-/0})) bt=$((bt + ${tb/-/0}))
      rs+=("$(awk -v a="$a" -v b="$b" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b }')")
    done
    spread=$(printf '%s\n' "${rs[@]}" | grep -v '^$' | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {if (NR) printf "%.2f-%.2f", lo, hi; else print "-"}')
    printf '%-16s %8s %8s %6s %12s %12s %7s %12s %9s %9s %8s\n' "$ours" "$ourSize" "$bareSize" "$c" \
      "$(echo "${as[*]}" | median)" "$(echo "${bs[*]}" | median)" "$(echo "${rs[*]}" | median)" "$spread" \
      "$(echo "${ap[*]}" | median)" "$(echo "${bp[*]}" | median)" "$at/$bt"
  done
done
