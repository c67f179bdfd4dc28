#!/usr/bin/env bash
# Fails when an argument comment (/*AName=*/value) names another parameter than the one it sits
# before, so that the comments at call sites cannot drift from the declarations.
# Usage: scripts/check-argument-comments.sh BUILD_DIR (a build with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || {
  echo "run-clang-tidy is missing: apt-get install clang-tidy" >&2; exit 1; }
"$tidy" -p "$build" -j "$(nproc)" -quiet \
  -config="{Checks: '-*,bugprone-argument-comment', WarningsAsErrors: '*',
            CheckOptions: [{key: bugprone-argument-comment.StrictMode, value: true}]}" \
  "$(pwd)/(ovry|tools|examples)/" >/tmp/ovry-argument-comments.$$ 2>&1 || {
  grep -A3 "error:" /tmp/ovry-argument-comments.$$ >&2; rm -f /tmp/ovry-argument-comments.$$; exit 1; }
rm -f /tmp/ovry-argument-comments.$$
echo "argument comments match their parameters"
