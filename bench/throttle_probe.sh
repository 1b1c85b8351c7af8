#!/usr/bin/env bash
# Made-up logins guessed in a loop, each by a client of its own, beside a
# client that asks for the sign-in page every few seconds: how many of those
# probes the program refuses while the guessing goes on. The program runs
# with an open-file limit of ZZ_NOFILE (304: a cap of 64 connections once 48
# files are kept for the program itself; a build that takes a quarter of
# the limit has that cap at 256).
#   bench/throttle_probe.sh PROGRAM [seconds] [logins]   (90 s, 80 logins)
set -euo pipefail
PROGRAM=${1:?the program to run}
SECS=${2:-90}
LOGINS=${3:-80}
NOFILE=${ZZ_NOFILE:-304}
for tool in curl prlimit; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }
done
DIR=$(mktemp -d)
PORT=$(shuf -i 20000-40000 -n 1)
URL=http://127.0.0.1:$PORT
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

PATH=/usr/bin:/bin DISPLAY= WAYLAND_DISPLAY= ZAZAVIRUVUZ_UPDATE_URL=http://127.0.0.1:1/manifest.json \
  prlimit --nofile=$NOFILE:$NOFILE "$PROGRAM" -nobrowser -data "$DIR" -addr "127.0.0.1:$PORT" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -m 2 "$URL/login" || true)" = 200 ] && break
  sleep 0.1
done

for i in $(seq "$LOGINS"); do
  (while :; do
    curl -s -o /dev/null -m 60 -d "login=ghost$i&password=x" "$URL/login" || true
    sleep 0.2
  done) &
  pids+=($!)
done

probes=0
refused=0
end=$((SECONDS + SECS))
while [ "$SECONDS" -lt "$end" ]; do
  sleep 3
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 3 "$URL/login" || true)
  probes=$((probes + 1))
  [ "$code" = 200 ] || refused=$((refused + 1))
done
echo "refused probes: $refused of $probes over $SECS s, $LOGINS made-up logins"
grep -h "соединени" "$DIR/zazaviruvuz.log" | tail -3 || true
