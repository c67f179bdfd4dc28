#!/usr/bin/env bash
# Runs socks_client through microsocks to a line echo (socat) on loopback: once without and once
# with a user name and password, and once with a wrong password, which must fail. Exit 77 (the
# test's skip code) when microsocks or socat is missing.
set -euo pipefail
program=$1
command -v microsocks >/dev/null && command -v socat >/dev/null || { echo "microsocks or socat missing"; exit 77; }

pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s until something listens on 127.0.0.1:$1.
wait_listening() {
  for _ in $(seq 100); do
    (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

echo_port=$(free_port)
socat TCP-LISTEN:"$echo_port",bind=127.0.0.1,reuseaddr,fork EXEC:cat &
pids+=($!)
open_port=$(free_port)
microsocks -i 127.0.0.1 -p "$open_port" >/dev/null 2>&1 &
pids+=($!)
guarded_port=$(free_port)
microsocks -i 127.0.0.1 -p "$guarded_port" -u alice -P wonder-land >/dev/null 2>&1 &
pids+=($!)
for port in "$echo_port" "$open_port" "$guarded_port"; do wait_listening "$port"; done

out=$(timeout 30 "$program" 127.0.0.1 "$open_port" 127.0.0.1 "$echo_port" "through the proxy")
echo "$out"
grep -qx "connected to 127.0.0.1:$echo_port through 127.0.0.1:$open_port" <<<"$out"
grep -qx "through the proxy" <<<"$out"

out=$(SOCKS_USER=alice SOCKS_PASSWORD=wonder-land timeout 30 "$program" 127.0.0.1 "$guarded_port" 127.0.0.1 "$echo_port" "with a password")
echo "$out"
grep -qx "with a password" <<<"$out"

if SOCKS_USER=alice SOCKS_PASSWORD=not-the-one timeout 30 "$program" 127.0.0.1 "$guarded_port" 127.0.0.1 "$echo_port"; then
  echo "a wrong password was accepted" >&2
  exit 1
fi
