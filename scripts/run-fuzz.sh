#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time, starting from its seed corpus
# in fuzz/corpus/ (new inputs go to a scratch folder; the repository's corpus is not changed).
# A crash, a sanitizer report, a leak, an input that runs longer than FUZZ_INPUT_TIMEOUT seconds
# or a program that does not end in time fails the run; the input that did it is kept in
# BUILD_DIR/fuzz-artifacts/ and printed (copy it into the target's corpus folder as a seed once the
# fault is mended). Prints the executions of each target.
# Usage: scripts/run-fuzz.sh [BUILD_DIR]   (default build/fuzz)
# Environment: FUZZ_SECONDS per target (default 20), FUZZ_JOBS targets at once (default half the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
artifacts=$build/fuzz-artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

shopt -s nullglob
programs=("$build"/fuzz/*Fuzz)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no fuzz programs in $build/fuzz (run make fuzz first)" >&2
  exit 1
fi

run_one() {
  local program=$1 file name lower seeds
  file=$(basename "$program")
  name=${file%Fuzz}
  lower=$(echo "$name" | tr '[:upper:]' '[:lower:]')
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=fuzz/corpus/$lower
  mkdir -p "$scratch/$name"
  if [ ! -d "$seeds" ]; then
    echo "no seed folder fuzz/corpus/$name/ for $file" >"$scratch/$name.log"
    echo "failed" >"$scratch/$name.status"
    return
  fi
  # The outer timeout catches a program that hangs outside any one input.
  if timeout --kill-after=10 $((seconds + input_timeout + 60)) "$program" \
      -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 -print_final_stats=1 \
      -close_fd_mask=1 -artifact_prefix="$artifacts/$name-" "$scratch/$name" "$seeds" \
      >"$scratch/$name.log" 2>&1; then
    echo "ok" >"$scratch/$name.status"
  else
    echo "failed" >"$scratch/$name.status"
  fi
}

running=0
for program in "${programs[@]}"; do
  run_one "$program" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for program in "${programs[@]}"; do
  file=$(basename "$program")
  name=${file%Fuzz}
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" | grep -o '[0-9]*$' || echo "?")
  status=$(cat "$scratch/$name.status" 2>/dev/null || echo failed)
  printf '%-24s %-6s %s executions in %s s\n' "$name" "$status" "$executions" "$seconds"
  if [ "$status" != ok ]; then
    failed=1
    echo "---- $name:" >&2
    grep -E -A40 'ERROR|WARNING|Sanitizer|deadly signal|timeout|runtime error' "$scratch/$name.log" | head -80 >&2 || tail -40 "$scratch/$name.log" >&2
    ls "$artifacts"/"$name"-* 2>/dev/null >&2 || true
  fi
done
exit $failed
