#!/usr/bin/env bash
# Speed and memory of the ovry servers next to the plain baseline server, measured in one run.
#
#   bench/server-bench.sh
#
# Builds the bench preset (build/bench: baseline_server and ovry), then drives every server with
# the real load generators on loopback and prints each figure with its ratio to the baseline's.
# Absolute numbers vary from run to run; only ratios from the same run mean anything.
#   redis-benchmark -t ping_inline -c 50 -n N --threads 8       requests/s and server CPU per request
#   the same with -P 16 (pipelining)                             requests/s
#   -c 50 -n N/100 -k 0 (a new connection per request)           requests/s
#   resident memory with 1000 idle connections                   KiB per connection
#   wrk -t 8 -c 50 -d 5s for a small file                        requests/s
# Servers: baseline_server, `ovry serve` with a thread per connection, and with --pool POOL.
# Needs redis-benchmark and wrk (Debian: apt-get install -y redis-tools wrk).
# Environment: N (requests per redis-benchmark run, default 2000000), POOL (default 64),
# IDLE (idle connections for the memory figure, default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."

N=${N:-2000000}
POOL=${POOL:-64}
IDLE=${IDLE:-1000}
BASELINE=build/bench/bench/baseline_server
OVRY=build/bench/tools/ovry/ovry
PYTHON=/usr/bin/python3

for tool in redis-benchmark wrk "$PYTHON"; do
  if ! command -v "$tool" >/dev/null; then
    echo "server-bench: $tool is missing (apt-get install -y redis-tools wrk python3)" >&2
    exit 1
  fi
done
cmake --preset bench >/dev/null
cmake --build build/bench --target baseline_server ovry >/dev/null
ulimit -n 65536 2>/dev/null || ulimit -n 8192

TMP=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

printf '<!doctype html><title>bench</title><p>%s</p>\n' "$(head -c 300 /dev/zero | tr '\0' x)" >"$TMP/small.html"

# start_server LOG COMMAND...: runs a server, waits for its "listening on ADDR:PORT" line; sets PID, PORT.
start_server() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  PID=$!
  PORT=
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$log" | head -n 1)
    if [ -n "$PORT" ]; then return 0; fi
    if ! kill -0 "$PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "server-bench: $* did not start:" >&2
  cat "$log" >&2
  exit 1
}

stop_server() {
  kill -TERM "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=
}

cpu_ticks() { sed 's/^.*) //' "/proc/$PID/stat" | awk '{ print $12 + $13 }'; }

# rps ARGS...: requests per second of one redis-benchmark run against PORT.
rps() {
  redis-benchmark -h 127.0.0.1 -p "$PORT" -t ping_inline --csv "$@" 2>/dev/null |
    awk -F'"' '$2 == "PING_INLINE" { print $4 }'
}

# Resident memory growth of the server per connection while IDLE connections that each had one
# PING answered stay open.
kib_per_connection() {
  "$PYTHON" - "$PID" "$PORT" "$IDLE" <<'EOF'
import socket, sys, time
pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def ping(sock):
    sock.sendall(b"PING\r\n")
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(64)
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk
warm = socket.create_connection(("127.0.0.1", port))
ping(warm)
warm.close()
time.sleep(0.5)
before = rss()
held = []
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    ping(sock)
    held.append(sock)
time.sleep(1.0)
print(f"{(rss() - before) / count:.1f}")
for sock in held:
    sock.close()
EOF
}

# measure_ping NAME COMMAND...: every PING figure of one server, stored as R[NAME.*].
declare -A R
measure_ping() {
  local name=$1
  shift
  start_server "$TMP/$name.log" "$@"
  local ticks=$(cpu_ticks)
  R[$name.rps]=$(rps -c 50 -n "$N" --threads 8)
  R[$name.cpu]=$(awk -v t=$(($(cpu_ticks) - ticks)) -v hz="$(getconf CLK_TCK)" -v n="$N" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
  R[$name.pipe]=$(rps -c 50 -n "$N" --threads 8 -P 16)
  R[$name.churn]=$(rps -c 50 -n $((N / 100)) --threads 8 -k 0)
  R[$name.mem]=$(kib_per_connection)
  stop_server
}

measure_http() {
  local name=$1
  shift
  start_server "$TMP/$name.log" "$@"
  R[$name.wrk]=$(wrk -t 8 -c 50 -d 5s "http://127.0.0.1:$PORT/small.html" | awk '/^Requests\/sec:/ { print $2 }')
  stop_server
}

have_ovry_serve() { "$OVRY" --help 2>/dev/null | grep -q '^  ovry serve'; }

measure_ping base "$BASELINE" ping --bind 127.0.0.1 --port 0
measure_http base "$BASELINE" http --root "$TMP" --bind 127.0.0.1 --port 0
SERVERS=(base)
if have_ovry_serve; then
  measure_ping thread "$OVRY" serve ping --bind 127.0.0.1 --port 0
  measure_ping pool "$OVRY" serve ping --bind 127.0.0.1 --port 0 --pool "$POOL"
  measure_http thread "$OVRY" serve http --root "$TMP" --bind 127.0.0.1 --port 0
  measure_http pool "$OVRY" serve http --root "$TMP" --bind 127.0.0.1 --port 0 --pool "$POOL"
  SERVERS=(base thread pool)
else
  echo "ovry serve not built yet: baseline figures only"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
printf '%-40s %12s' "figure (redis-benchmark N=$N, pool $POOL)" baseline
for server in "${SERVERS[@]:1}"; do printf ' %12s %6s' "ovry $server" ratio; done
echo
row() {
  local label=$1 key=$2
  printf '%-40s %12s' "$label" "${R[base.$key]:-?}"
  for server in "${SERVERS[@]:1}"; do
    printf ' %12s %6s' "${R[$server.$key]:-?}" "$(ratio "${R[$server.$key]:-0}" "${R[base.$key]:-0}")"
  done
  echo
}
row "ping_inline -c 50, req/s" rps
row "  server CPU per request, us" cpu
row "ping_inline -c 50 -P 16, req/s" pipe
row "ping_inline -c 50 -k 0 (churn), req/s" churn
row "RSS per idle connection ($IDLE), KiB" mem
row "wrk -t 8 -c 50 small file, req/s" wrk
