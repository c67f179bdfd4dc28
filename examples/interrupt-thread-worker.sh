#!/usr/bin/env bash
# Starts thread_worker on a long run, sends SIGINT once it has reported progress, and expects it
# to stop cleanly (exit 0, "stopped") within a few seconds.
set -euo pipefail
program=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$program" 100000 >"$out" &
pid=$!
# The first progress line shows that the SIGINT handler is in place (it is set before the worker
# starts); without it the signal could end the program before the handler exists.
started=false
for _ in $(seq 200); do  # up to 20 s for the first progress line
  if grep -q '^progress' "$out"; then started=true; break; fi
  kill -0 "$pid" 2>/dev/null || break  # it ended on its own
  sleep 0.1
done
if ! $started; then
  kill -KILL "$pid" 2>/dev/null || true
  cat "$out"
  echo "no progress line, so no SIGINT was sent" >&2
  exit 1
fi
kill -INT "$pid"
status=0
timeout 10 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid"; echo "did not stop after SIGINT" >&2; exit 1; }
wait "$pid" || status=$?
cat "$out"
[ "$status" -eq 0 ] && grep -q '^interrupted at step' "$out" && grep -q '^stopped$' "$out"
