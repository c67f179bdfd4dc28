#!/usr/bin/env bash
# Holds many idle connections on `ovry serve ping` (a thread per connection) and reports what each
# costs, and how long the server takes to accept and answer them all.
#
#   bench/idle-connections.sh [OVRY]      (default: build/release/tools/ovry/ovry)
#
# Environment: CONNS (default 10000), PORT (default 17990), HOLD (seconds to hold them, default 5).
# One client process opens CONNS connections to 127.0.0.1 as fast as it can, sends PING on each
# and reads +PONG (so every one has really been accepted and served), then holds them idle.
# Reported: the time from the first connect to the last reply; the server's RSS growth and thread
# count; the machine's kernel memory growth (KernelStack, unreclaimable slab, TCP socket buffers)
# per connection. Loopback only; everything it starts is stopped at the end. Kernel figures are
# the whole machine's: run it on a quiet machine, and compare runs, not single numbers.
set -euo pipefail
cd "$(dirname "$0")/.."

OVRY=${1:-build/release/tools/ovry/ovry}
CONNS=${CONNS:-10000}
PORT=${PORT:-17990}
HOLD=${HOLD:-5}

# The server needs a descriptor per connection, the client as well.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < CONNS + 100 )); then
  echo "the open-file limit $(ulimit -n) is below $((CONNS + 100)); lower CONNS" >&2
  exit 2
fi

meminfo() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
tcp_pages() { awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

setsid "$OVRY" serve ping --bind 127.0.0.1 --port "$PORT" --max-connections $((CONNS + 10)) >/dev/null 2>&1 &
SERVER=$!
trap 'kill -TERM -- -"$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1).close()" 2>/dev/null; then
    break
  fi
  sleep 0.05
done

rss0=$(status "$SERVER" VmRSS)
stack0=$(meminfo KernelStack)
slab0=$(meminfo SUnreclaim)
tcp0=$(tcp_pages)

READY=$(mktemp)
python3 - "$PORT" "$CONNS" "$HOLD" "$READY" <<'PY' &
import selectors, socket, sys, time
port, count, hold, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
start = time.monotonic()
selector = selectors.DefaultSelector()
sockets, pending, waiting = [], {}, 0
# Connect without waiting for each other, answer in any order: a burst, as clients would make.
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sockets.append(s)
    selector.register(s, selectors.EVENT_WRITE, i)
    pending[i] = b""
deadline = start + 120
answered = 0
while answered < count and time.monotonic() < deadline:
    for key, events in selector.select(timeout=1):
        s = key.fileobj
        if events & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                print("fail connect", key.data); sys.exit(1)
            s.send(b"PING\r\n")
            selector.modify(s, selectors.EVENT_READ, key.data)
        else:
            data = s.recv(64)
            if not data:
                print("fail closed", key.data); sys.exit(1)
            pending[key.data] += data
            if pending[key.data].endswith(b"\r\n"):
                selector.unregister(s)
                answered += 1
elapsed = time.monotonic() - start
if answered < count:
    print(f"fail: {answered} of {count} answered within 120 s"); sys.exit(1)
with open(ready, "w") as f:
    f.write(f"{elapsed:.3f}\n")
time.sleep(hold)
PY
CLIENT=$!
for _ in $(seq 1300); do
  [[ -s $READY ]] && break
  kill -0 "$CLIENT" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $READY ]]; then
  echo "the client did not get every connection answered" >&2
  wait "$CLIENT" || true
  exit 1
fi
sleep 1  # let the last threads settle
rss1=$(status "$SERVER" VmRSS)
threads=$(status "$SERVER" Threads)
stack1=$(meminfo KernelStack)
slab1=$(meminfo SUnreclaim)
tcp1=$(tcp_pages)
wait "$CLIENT" || true
rm -f "$READY.done"

per() { awk -v a="$1" -v b="$2" -v n="$CONNS" 'BEGIN { printf "%.1f", (b - a) / n }'; }
echo "ovry serve ping, $CONNS idle connections (thread per connection)"
echo "  connect + first reply for all: $(cat "$READY") s"
echo "  server threads: $threads"
echo "  server RSS: $rss0 -> $rss1 KiB ($(per "$rss0" "$rss1") KiB per connection)"
echo "  kernel stacks: +$((stack1 - stack0)) KiB ($(per "$stack0" "$stack1") KiB per connection)"
echo "  unreclaimable slab: +$((slab1 - slab0)) KiB ($(per "$slab0" "$slab1") KiB per connection, both ends)"
echo "  TCP buffer pages: $tcp0 -> $tcp1 ($(awk -v a="$tcp0" -v b="$tcp1" -v n="$CONNS" 'BEGIN { printf "%.2f", (b - a) * 4 / n }') KiB per connection, both ends)"
rm -f "$READY"
