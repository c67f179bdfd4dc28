#!/usr/bin/env bash
# HTTPS speed of `ovry serve http --tls-cert` next to the same server without TLS and next to
# nginx with the same certificate, measured in one run.
#
#   bench/tls-bench.sh
#
# Builds the bench preset (build/bench: ovry), makes a throw-away CA and an EC P-256 server
# certificate with `openssl req`, starts the three servers side by side on loopback and measures,
# one server after the other and ROUNDS times over (the median counts):
#   wrk -t 8 -c 50 -d DURATION for a small file (keep-alive)    requests/s, server CPU per request
#   openssl s_time -new -time DURATION (a full handshake each)  handshakes/s (one client), and the
#                                                               server CPU per handshake
# Servers: ovry-plain (`ovry serve http`), ovry-tls (the same with --tls-cert/--tls-key) and
# nginx-tls (nginx, worker_processes auto, the same certificate, keep-alive without a request
# limit). Absolute numbers vary from run to run; only figures of the same run compare.
# Needs wrk, nginx and openssl (Debian: apt-get install -y wrk nginx-light openssl).
# Environment: ROUNDS (default 3), DURATION (seconds per measurement, default 5), BUILD (the
# build folder, default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
BUILD=${BUILD:-build/bench}
OVRY=$BUILD/tools/ovry/ovry
NGINX=/usr/sbin/nginx

for tool in wrk openssl curl "$NGINX"; do
  if ! command -v "$tool" >/dev/null; then
    echo "tls-bench: $tool is missing (apt-get install -y wrk nginx-light openssl curl)" >&2
    exit 1
  fi
done
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target ovry >/dev/null
ulimit -n 65536 2>/dev/null || ulimit -n 8192

TMP=$(mktemp -d)
declare -A PIDS PORTS R
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# The certificates: a CA and a server certificate for 127.0.0.1 and localhost.
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout "$TMP/ca.key" -out "$TMP/ca.pem" -days 2 -subj /CN=BenchCA 2>/dev/null
openssl req -new $key -keyout "$TMP/server.key" -out "$TMP/server.csr" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
openssl x509 -req -in "$TMP/server.csr" -CA "$TMP/ca.pem" -CAkey "$TMP/ca.key" -days 2 -copy_extensions copy \
  -out "$TMP/server.pem" 2>/dev/null
mkdir -p "$TMP/www"
printf '<!doctype html><title>bench</title><p>%s</p>\n' "$(head -c 300 /dev/zero | tr '\0' x)" >"$TMP/www/small.html"

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_server NAME SCHEME PORT COMMAND...: runs a server and waits until it answers on PORT.
start_server() {
  local name=$1 scheme=$2 port=$3
  shift 3
  "$@" >"$TMP/$name.log" 2>&1 &
  PIDS[$name]=$!
  PORTS[$name]=$port
  for _ in $(seq 100); do
    if curl -sk --max-time 1 -o /dev/null "$scheme://127.0.0.1:$port/small.html"; then return 0; fi
    if ! kill -0 "${PIDS[$name]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "tls-bench: $* did not start:" >&2
  cat "$TMP/$name.log" >&2
  exit 1
}

# CPU ticks of a server and of its child processes (nginx's workers).
cpu_ticks() {
  local total=0 pid
  for pid in "${PIDS[$1]}" $(pgrep -P "${PIDS[$1]}" || true); do
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

record() { R[$1.$2]="${R[$1.$2]:-} $3"; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

port=$(free_port)
start_server ovry-plain http "$port" "$OVRY" serve http --root "$TMP/www" --bind "127.0.0.1:$port"
port=$(free_port)
start_server ovry-tls https "$port" "$OVRY" serve http --root "$TMP/www" --bind "127.0.0.1:$port" \
  --tls-cert "$TMP/server.pem" --tls-key "$TMP/server.key"
port=$(free_port)
cat >"$TMP/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/nginx-body;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $TMP/server.pem;
    ssl_certificate_key $TMP/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $TMP/www;
  }
}
EOF
start_server nginx-tls https "$port" "$NGINX" -c "$TMP/nginx.conf" -e "$TMP/nginx-error.log"

SERVERS="ovry-plain ovry-tls nginx-tls"
for round in $(seq "$ROUNDS"); do
  for name in $SERVERS; do
    scheme=https
    [ "$name" = ovry-plain ] && scheme=http
    ticks=$(cpu_ticks "$name")
    out=$(wrk -t 8 -c 50 -d "${DURATION}s" "$scheme://127.0.0.1:${PORTS[$name]}/small.html")
    requests=$(awk '/requests in/ { print $1 }' <<<"$out")
    record "$name" wrk "$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")"
    record "$name" cpu "$(awk -v t=$(($(cpu_ticks "$name") - ticks)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
      'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
    if [ "$name" != ovry-plain ]; then
      # s_time rounds its real time to whole seconds: the script takes the time itself.
      start=$(date +%s.%N)
      ticks=$(cpu_ticks "$name")
      out=$(openssl s_time -connect "127.0.0.1:${PORTS[$name]}" -new -time "$DURATION" 2>/dev/null)
      elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
      connections=$(awk '/real seconds/ { print $1 }' <<<"$out")
      record "$name" hs "$(awk -v t="$elapsed" -v n="$connections" 'BEGIN { printf "%.0f", n / t }')"
      record "$name" hscpu "$(awk -v t=$(($(cpu_ticks "$name") - ticks)) -v hz="$(getconf CLK_TCK)" -v n="$connections" \
        'BEGIN { printf "%.0f", t / hz * 1e6 / n }')"
    fi
  done
  echo "round $round of $ROUNDS done" >&2
done

printf '%-44s %12s %12s %12s\n' "figure (median of $ROUNDS, ${DURATION}s each)" $SERVERS
row() {
  printf '%-44s' "$1"
  for name in $SERVERS; do printf ' %12s' "$(median "${R[$name.$2]:-}")"; done
  printf '\n'
}
row "wrk -t 8 -c 50 small file, req/s" wrk
row "server CPU per request, us" cpu
row "openssl s_time -new, handshakes/s" hs
row "server CPU per handshake, us" hscpu
