#!/usr/bin/env bash
# Soak test of `ovry serve echo` on loopback, in one command:
#
#   bench/soak.sh
#
# Builds ovry (bench preset, build/bench), starts `ovry serve echo` on 127.0.0.1, and runs
# bench/soak.py against it: first the threads, descriptors and memory per idle connection, then
# CLIENTS connections (10 % resetting mid-line, 10 % trickling one byte at a time) doing
# request/reply rounds for SOAK_SECONDS, checking that every well-behaved client got every reply in
# order, that the server's threads and descriptors come back to their idle counts and that its RSS
# did not grow between the first and the last 10 seconds. Last, SIGTERM must end the server within
# 2 seconds with exit status 0. Prints the figures; exits 1 when a check fails.
# Environment: CLIENTS (default 1000), SOAK_SECONDS (default 60), BUILD (default build/bench), ARGS
# (more `ovry serve` options, e.g. "--pool 64").
set -euo pipefail
cd "$(dirname "$0")/.."
CLIENTS=${CLIENTS:-1000}
SECONDS_=${SOAK_SECONDS:-60}
BUILD=${BUILD:-build/bench}
OVRY=$BUILD/tools/ovry/ovry
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((CLIENTS * 2 + 100)) ]; then
  echo "soak: needs $((CLIENTS * 2 + 100)) descriptors, the limit is $(ulimit -n)" >&2
  exit 1
fi

cmake --preset bench >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ovry >/dev/null

log=$(mktemp)
trap 'rm -f "$log"; [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null || true' EXIT
# shellcheck disable=SC2086
"$OVRY" serve echo --bind 127.0.0.1 --port 0 --max-connections $((CLIENTS * 2)) ${ARGS:-} >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "soak: the server did not start" >&2; cat "$log" >&2; exit 1; }

pool=$(echo "${ARGS:-}" | sed -n 's/.*--pool[ =]\([0-9][0-9]*\).*/\1/p')
status=0
/usr/bin/python3 bench/soak.py "$port" "$pid" "$CLIENTS" "$SECONDS_" "${pool:-0}" || status=1

start=$(date +%s%N)
kill -TERM "$pid"
exit_status=0
for _ in $(seq 40); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "sigterm: the server still runs after 2 s" >&2
  status=1
else
  wait "$pid" || exit_status=$?
  echo "sigterm: ended in $(( ($(date +%s%N) - start) / 1000000 )) ms with exit status $exit_status"
  [ "$exit_status" -eq 0 ] || status=1
fi
pid=
exit $status
