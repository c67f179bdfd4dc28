#!/usr/bin/env bash
# Runs one example against a real peer on loopback and checks what it does.
# Usage: run-example.sh NAME PROGRAM [PEER-SCRIPT-DIR]
#   line_client     against a socat echo server
#   echo_server     served to socat as the client, then stopped with SIGINT
#   command_server  a conversation over socat, then stopped with SIGINT
#   ftp_login       against pyftpdlib (PEER-SCRIPT-DIR holds ftp_server.py)
#   socks_client    through microsocks (open, and with a password) to a socat echo server
#   ping            127.0.0.1 and ::1; exits 77 (skipped) when this process may open neither a
#                   raw socket nor a ping socket, which the example's own error says
# Every wait is bounded; the peers and the examples started here are stopped by their PID.
set -euo pipefail
name=$1
program=$2
peers=${3:-}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to 10 s until something listens on 127.0.0.1:$1.
wait_listening() {
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# Starts a server example in the background and sets port to the port of its "listening on" line.
start_example_server() {
  # The file exists before the program starts: the background job opens it only after the fork.
  : >"$work/server.out"
  "$program" 0 >"$work/server.out" &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start" >&2
  return 1
}
# Sends SIGINT to the server example and expects it to stop (exit 0, "stopped") within 10 s.
stop_example_server() {
  local pid=${pids[-1]}
  kill -INT "$pid"
  timeout 10 tail --pid="$pid" -f /dev/null || { echo "$name did not stop after SIGINT" >&2; return 1; }
  wait "$pid"
  grep -q '^stopped$' "$work/server.out"
}
# Sends stdin to 127.0.0.1:$1 with socat and prints what comes back (CRs dropped). socat sends
# all of stdin at once and then waits for the server to answer and close (both examples close
# once the client has); -t bounds that wait, and must outlast a server slowed down by load.
converse() { timeout 20 socat -t 15 - "TCP4:127.0.0.1:$1" | tr -d '\r'; }
expect() {
  if [ "$1" != "$2" ]; then
    printf 'expected:\n%s\ngot:\n%s\n' "$2" "$1" >&2
    return 1
  fi
}

case "$name" in
  line_client)
    port=$(free_port)
    socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" PIPE &
    pids+=($!)
    wait_listening "$port"
    expect "$("$program" 127.0.0.1 "$port" hello "two words")" $'hello -> hello\ntwo words -> two words'
    # Nothing listens on a closed port: a clear error and exit status 1.
    closed=$(free_port)
    if "$program" 127.0.0.1 "$closed" x 2>"$work/err"; then echo "connected to a closed port" >&2; exit 1; fi
    grep -q 'line_client: Socket Error # 10061' "$work/err"
    ;;
  echo_server)
    start_example_server
    expect "$(printf 'ping\r\nsch\xc3\xb6n \xff\r\n' | converse "$port")" $'ping\nsch\xc3\xb6n \xff'
    stop_example_server
    ;;
  command_server)
    start_example_server
    expect "$(printf 'HELLO world\r\nADD 2 40\r\nADD x\r\nNOPE\r\nQUIT\r\n' | converse "$port")" \
      $'220 Example command server ready\n200 Hello, world\n200 42\n501 Usage: ADD A B\n400-Unknown Command\n400 NOPE\n221 Bye'
    stop_example_server
    ;;
  ftp_login)
    port=$(free_port)
    mkdir "$work/root"
    /usr/bin/python3 "$peers/ftp_server.py" 127.0.0.1 "$port" "$work/root" 2>"$work/ftp.log" &
    pids+=($!)
    wait_listening "$port"
    "$program" 127.0.0.1 "$port" >"$work/out"
    cat "$work/out"
    # One grep a line: set -e does not stop at a failure inside an && chain.
    grep -q '^220 ' "$work/out"
    grep -q '^230 ' "$work/out"
    grep -q '^215 UNIX Type: L8$' "$work/out"
    grep -q '^221 ' "$work/out"
    ;;
  socks_client)
    echo_port=$(free_port)
    socat "TCP4-LISTEN:$echo_port,bind=127.0.0.1,reuseaddr,fork" PIPE &
    pids+=($!)
    open_port=$(free_port)
    microsocks -i 127.0.0.1 -p "$open_port" >/dev/null 2>&1 &
    pids+=($!)
    guarded_port=$(free_port)
    microsocks -i 127.0.0.1 -p "$guarded_port" -u alice -P wonder-land >/dev/null 2>&1 &
    pids+=($!)
    for p in "$echo_port" "$open_port" "$guarded_port"; do wait_listening "$p"; done
    expect "$(timeout 30 "$program" 127.0.0.1 "$open_port" 127.0.0.1 "$echo_port" "through the proxy")" \
      "connected to 127.0.0.1:$echo_port through 127.0.0.1:$open_port"$'\nthrough the proxy'
    expect "$(SOCKS_USER=alice SOCKS_PASSWORD=wonder-land timeout 30 \
      "$program" 127.0.0.1 "$guarded_port" 127.0.0.1 "$echo_port" "with a password")" \
      "connected to 127.0.0.1:$echo_port through 127.0.0.1:$guarded_port"$'\nwith a password'
    # A wrong password: the proxy's refusal, exit status 1.
    if SOCKS_USER=alice SOCKS_PASSWORD=not-the-one timeout 30 \
      "$program" 127.0.0.1 "$guarded_port" 127.0.0.1 "$echo_port" 2>"$work/err"; then
      echo "a wrong password was accepted" >&2
      exit 1
    fi
    grep -q '^socks_client: Authentication error to socks server.$' "$work/err"
    ;;
  ping)
    for host in 127.0.0.1 ::1; do
      if ! timeout 30 "$program" "$host" 3 >"$work/out" 2>"$work/err"; then
        if grep -q 'Ping sockets are refused' "$work/err"; then
          echo "ping skipped: this process may open neither a raw nor a ping socket ($(cat "$work/err"))"
          exit 77
        fi
        cat "$work/out" "$work/err" >&2
        exit 1
      fi
      cat "$work/out"
      for seq in 1 2 3; do grep -q "^reply from $host: seq=$seq ttl=[0-9]* time=" "$work/out"; done
      grep -q '^3/3 answered$' "$work/out"
    done
    ;;
  *)
    echo "unknown example $name" >&2
    exit 2
    ;;
esac
echo "$name: ok"
