#!/usr/bin/env bash
# Starts thread_worker on a long run, sends SIGINT once it has reported progress, and expects it
# to stop cleanly (exit 0, "stopped") within a few seconds.
set -euo pipefail
program=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$program" 100000 >"$out" &
pid=$!
for _ in $(seq 200); do  # up to 20 s for the first progress line
  grep -q '^progress' "$out" && break
  sleep 0.1
done
kill -INT "$pid"
status=0
timeout 10 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid"; echo "did not stop after SIGINT" >&2; exit 1; }
wait "$pid" || status=$?
cat "$out"
[ "$status" -eq 0 ] && grep -q '^interrupted at step' "$out" && grep -q '^stopped$' "$out"
