#!/usr/bin/env bash
# Speed and memory of the ovry servers next to the plain baseline server, measured in one run.
#
#   bench/server-bench.sh
#
# Builds the bench preset (build/bench: baseline_server and ovry), starts every server side by
# side on loopback, and drives them with the real load generators, one server after the other
# for each figure and ROUNDS times over (the median counts), so that all servers see the same
# machine. Prints each figure with its ratio to the baseline's. Absolute numbers vary from run to
# run; only ratios from the same run mean anything.
#   resident memory with IDLE idle connections (first, on fresh servers)   KiB per connection
#   redis-benchmark -t ping_inline -c 50 -n N --threads 8                   requests/s, and the
#                                                                           server CPU per request
#   the same with -P 16 (pipelining)                                        requests/s
#   -c 50 -n N/100 -k 0 (a new connection per request)                      requests/s
#   wrk -t 8 -c 50 -d 5s for a small file                                   requests/s
# Servers: baseline_server, `ovry serve` with a thread per connection, and with --pool POOL.
# Needs redis-benchmark and wrk (Debian: apt-get install -y redis-tools wrk).
# Environment: N (requests per redis-benchmark run, default 2000000), ROUNDS (default 3),
# POOL (default 64), IDLE (idle connections for the memory figure, default 1000), BUILD (the
# build folder, default build/bench, configured with the bench preset's settings), PREV (the
# ovry program of another build, e.g. of an earlier commit: its servers run in the same rounds
# as "prev-thread" and "prev-pool", so that a change's gain shows in one run).
set -euo pipefail
cd "$(dirname "$0")/.."

N=${N:-2000000}
ROUNDS=${ROUNDS:-3}
POOL=${POOL:-64}
IDLE=${IDLE:-1000}
BUILD=${BUILD:-build/bench}
PREV=${PREV:-}
BASELINE=$BUILD/bench/baseline_server
OVRY=$BUILD/tools/ovry/ovry
PYTHON=/usr/bin/python3

for tool in redis-benchmark wrk "$PYTHON"; do
  if ! command -v "$tool" >/dev/null; then
    echo "server-bench: $tool is missing (apt-get install -y redis-tools wrk python3)" >&2
    exit 1
  fi
done
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target baseline_server ovry >/dev/null
ulimit -n 65536 2>/dev/null || ulimit -n 8192

TMP=$(mktemp -d)
declare -A PIDS PORTS R
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

printf '<!doctype html><title>bench</title><p>%s</p>\n' "$(head -c 300 /dev/zero | tr '\0' x)" >"$TMP/small.html"

# start_server NAME COMMAND...: runs a server and waits for its "listening on ADDR:PORT" line.
start_server() {
  local name=$1 log="$TMP/$1.log"
  shift
  "$@" >"$log" 2>&1 &
  PIDS[$name]=$!
  for _ in $(seq 100); do
    PORTS[$name]=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$log" | head -n 1)
    if [ -n "${PORTS[$name]}" ]; then return 0; fi
    if ! kill -0 "${PIDS[$name]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "server-bench: $* did not start:" >&2
  cat "$log" >&2
  exit 1
}

cpu_ticks() { sed 's/^.*) //' "/proc/${PIDS[$1]}/stat" | awk '{ print $12 + $13 }'; }

# rps NAME ARGS...: requests per second of one redis-benchmark run against server NAME.
rps() {
  local name=$1
  shift
  redis-benchmark -h 127.0.0.1 -p "${PORTS[$name]}" -t ping_inline --csv "$@" 2>/dev/null |
    awk -F'"' '$2 == "PING_INLINE" { print $4 }'
}

# Resident memory growth of server NAME per connection while IDLE connections that each had one
# PING answered stay open.
kib_per_connection() {
  "$PYTHON" - "${PIDS[$1]}" "${PORTS[$1]}" "$IDLE" <<'EOF'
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

# record NAME KEY VALUE: adds one round's value.
record() { R[$1.$2]="${R[$1.$2]:-} $3"; }

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

have_ovry_serve() { "$1" --help 2>/dev/null | grep -q '^  ovry serve'; }

# start_ovry PREFIX PROGRAM: the ping and http servers of one ovry program, a thread per
# connection and pooled.
start_ovry() {
  local prefix=$1 program=$2
  SERVERS+=("${prefix}thread" "${prefix}pool")
  start_server "${prefix}thread" "$program" serve ping --bind 127.0.0.1 --port 0
  start_server "${prefix}pool" "$program" serve ping --bind 127.0.0.1 --port 0 --pool "$POOL"
  start_server "${prefix}thread-http" "$program" serve http --root "$TMP" --bind 127.0.0.1 --port 0
  start_server "${prefix}pool-http" "$program" serve http --root "$TMP" --bind 127.0.0.1 --port 0 --pool "$POOL"
}

SERVERS=(base)
start_server base "$BASELINE" ping --bind 127.0.0.1 --port 0
start_server base-http "$BASELINE" http --root "$TMP" --bind 127.0.0.1 --port 0
if have_ovry_serve "$OVRY"; then
  start_ovry "" "$OVRY"
else
  echo "ovry serve not built yet: baseline figures only"
fi
if [ -n "$PREV" ]; then
  if ! have_ovry_serve "$PREV"; then
    echo "server-bench: $PREV has no ovry serve" >&2
    exit 1
  fi
  start_ovry prev- "$PREV"
fi

for name in "${SERVERS[@]}"; do
  record "$name" mem "$(kib_per_connection "$name")"
done
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  for name in "${SERVERS[@]}"; do
    ticks=$(cpu_ticks "$name")
    record "$name" rps "$(rps "$name" -c 50 -n "$N" --threads 8)"
    record "$name" cpu "$(awk -v t=$(($(cpu_ticks "$name") - ticks)) -v hz="$(getconf CLK_TCK)" -v n="$N" \
      'BEGIN { printf "%.2f", t * 1e6 / hz / n }')"
    record "$name" pipe "$(rps "$name" -c 50 -n "$N" --threads 8 -P 16)"
    record "$name" churn "$(rps "$name" -c 50 -n $((N / 100)) --threads 8 -k 0)"
    record "$name" wrk "$(wrk -t 8 -c 50 -d 5s "http://127.0.0.1:${PORTS[$name-http]:-${PORTS[base-http]}}/small.html" |
      awk '/^Requests\/sec:/ { print $2 }')"
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
printf '%-42s %12s' "figure (N=$N, median of $ROUNDS, pool $POOL)" baseline
for server in "${SERVERS[@]:1}"; do printf ' %16s %6s' "ovry $server" ratio; done
echo
row() {
  local label=$1 key=$2 base
  base=$(median "${R[base.$key]:-}")
  printf '%-42s %12s' "$label" "${base:-?}"
  for server in "${SERVERS[@]:1}"; do
    local value
    value=$(median "${R[$server.$key]:-}")
    printf ' %16s %6s' "${value:-?}" "$(ratio "${value:-0}" "${base:-0}")"
  done
  echo
}
row "RSS per idle connection ($IDLE), KiB" mem
row "ping_inline -c 50, req/s" rps
row "  server CPU per request, us" cpu
row "ping_inline -c 50 -P 16, req/s" pipe
row "ping_inline -c 50 -k 0 (churn), req/s" churn
row "wrk -t 8 -c 50 small file, req/s" wrk
echo
echo "every round (req/s):"
for server in "${SERVERS[@]}"; do
  for key in rps pipe churn wrk; do
    printf '  %-7s %-6s %s\n' "$server" "$key" "${R[$server.$key]:-}"
  done
done
