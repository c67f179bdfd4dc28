#!/usr/bin/env bash
# Counts the user-space instructions `ovry serve` executes per request, under callgrind: a figure
# that stays the same from run to run on a busy machine, where CPU time per request does not.
#
#   bench/instructions-per-request.sh [OVRY]      (default: build/release/tools/ovry/ovry)
#
# Environment: REQUESTS (default 20000), PORT (default 17970). Needs valgrind, redis-benchmark and
# python3. Rows: inline PING over 20 keep-alive connections, thread per connection and --pool 64;
# a new connection per PING (-k 0), counted per connection; HTTP keep-alive GET of a 13-byte file
# over 4 connections. Each server is warmed up first, then its counters are zeroed, the requests
# run, and the counters are read. System calls and the kernel are not counted: compare with
# strace -c for those. Loopback only; every server it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

OVRY=${1:-build/release/tools/ovry/ovry}
REQUESTS=${REQUESTS:-20000}
PORT=${PORT:-17970}
for tool in valgrind callgrind_control callgrind_annotate redis-benchmark python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

WORK=$(mktemp -d)
SERVER=
cleanup() {
  if [[ -n $SERVER ]]; then
    kill -TERM "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$WORK/root"
printf 'Hello, World!' >"$WORK/root/index.html"

# Keep-alive HTTP GETs of /index.html over ARG3 connections, ARG2 in all; every reply is checked.
cat >"$WORK/http_client.py" <<'EOF'
import socket, sys, threading
port, total, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
request = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
failed = []
def run(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = b""
    for _ in range(count):
        s.sendall(request)
        while True:
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                head = data[:end].decode().lower().split("\r\n")
                length = int([h.split(":")[1] for h in head if h.startswith("content-length:")][0])
                if len(data) >= end + 4 + length:
                    if data[end + 4:end + 4 + length] != b"Hello, World!":
                        failed.append(data[:end + 4 + length])
                    data = data[end + 4 + length:]
                    break
            more = s.recv(65536)
            if not more:
                failed.append(b"closed")
                return
            data += more
    s.close()
threads = [threading.Thread(target=run, args=(total // conns,)) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
sys.exit(1 if failed else 0)
EOF

# Starts `ovry serve ARGS` under callgrind on PORT and waits until it accepts.
start() {
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.%p" "$OVRY" serve "$@" --bind 127.0.0.1 \
    --port "$PORT" >/dev/null 2>"$WORK/valgrind.log" &
  SERVER=$!
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
      return
    fi
    sleep 0.2
  done
  echo "the server did not start; see $WORK/valgrind.log" >&2
  exit 1
}

# Zeroes the counters, runs LOAD..., reads them, stops the server; prints instructions per COUNT.
measure() {
  local count=$1
  shift
  callgrind_control -z "$SERVER" >/dev/null 2>&1
  if ! "$@" >/dev/null 2>&1; then
    echo "the load failed: $*" >&2
    exit 1
  fi
  sleep 2  # the threads of connections that just closed finish
  callgrind_control -d "$SERVER" >/dev/null 2>&1
  kill -TERM "$SERVER"
  wait "$SERVER" 2>/dev/null || true
  SERVER=
  local dump total
  dump=$(ls "$WORK"/cg.*.1)
  total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  rm -f "$WORK"/cg.*
  awk -v t="$total" -v n="$count" 'BEGIN { printf "%.0f", t / n }'
}

ping_load() { redis-benchmark -p "$PORT" -t ping_inline -c 20 --threads 4 -q -n "$@"; }
churn_load() { redis-benchmark -p "$PORT" -t ping_inline -c 4 -k 0 -q -n "$@"; }
CONNECTIONS=$((REQUESTS / 10))

echo "user-space instructions (callgrind), $OVRY"
for pool in "" "--pool 64"; do
  # shellcheck disable=SC2086  # $pool is an option and its value, or nothing
  start ping $pool
  ping_load 2000 >/dev/null 2>&1
  echo "  ping ${pool:-thread per connection}: $(measure "$REQUESTS" ping_load "$REQUESTS") per request"
  # shellcheck disable=SC2086
  start ping $pool
  churn_load 200 >/dev/null 2>&1
  echo "  ping -k 0 ${pool:-thread per connection}: $(measure "$CONNECTIONS" churn_load "$CONNECTIONS") per connection"
done
HTTP_REQUESTS=$((REQUESTS / 4 * 4 / 2))
start http --root "$WORK/root"
python3 "$WORK/http_client.py" "$PORT" 200 4
echo "  http keep-alive: $(measure "$HTTP_REQUESTS" python3 "$WORK/http_client.py" "$PORT" "$HTTP_REQUESTS" 4) per request"
