#!/usr/bin/env bash
# End to end: the tunnel programs notice a relay link that died without a
# word. Inside a private network namespace, nftables drops every packet of
# one established relay connection (matched by its local port) while new
# connections still pass, as after a NAT forgot the connection.
#
#   liveness_test.sh RELAY CLIENT AGENT ORIGIN
#
# By default the programs run with short test-only times. With
# KORVEL_E2E_PRODUCT_TIMES=1 they run with their real ones and the script
# prints how long each recovery took ("figure:" lines);
# KORVEL_E2E_IDLE_WAIT sets how long the client idles before its link dies.
set -euo pipefail

RELAY=$1 CLIENT=$2 AGENT=$3 ORIGIN=$4

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
enter_netns "$@"

ip link set lo up
ip addr add 198.51.100.7/32 dev lo

start_nft

if [ "${KORVEL_E2E_PRODUCT_TIMES:-}" = 1 ]; then
  CLIENT_TIMES=() AGENT_TIMES=() LONG_SESSION=61 WAIT=120 IDLE=6
else
  CLIENT_TIMES=(-test-keepalive-ms=2000 -test-keepalive-answer-ms=1000 -test-probe-ms=500)
  AGENT_TIMES=(-test-keepalive-ms=2000 -test-keepalive-answer-ms=1000 -test-long-session-ms=3000)
  LONG_SESSION=4 WAIT=30 IDLE=1.5
fi
# How long the client stays idle before its link dies: past the probe time,
# so only the keep-alive ticker can find the dead link.
IDLE=${KORVEL_E2E_IDLE_WAIT:-$IDLE}

start_workdir liveness
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }


# local_port RELAY_PORT: the local port of the one established connection to it.
local_port() {
  local addr
  addr=$(ss -Htn state established "( dport = :$1 )" | awk 'NR == 1 { print $3 }')
  [ -n "$addr" ] || fail "no established connection to port $1"
  echo "${addr##*:}"
}

# cut_link PORT: every packet of the connection with this local port is
# dropped from now on, both ways.
cut_link() {
  nft add rule inet korvel out tcp sport "$1" drop
  nft add rule inet korvel out tcp dport "$1" drop
}

start_relay() {
  "$RELAY" -state-dir "$T/relay" -tokens "c-de:a-de:agent-de" -exit-locations "agent-de=DE/Frankfurt" \
    >>"$T/relay.log" 2>&1 &
  PID[relay]=$!
  wait_for "$T/relay.log" "admin (HTTP, loopback) listening on" 15 "${1:-1}"
}

start_agent() {
  KORVEL_DEVICE_TOKEN=a-de "$AGENT" -server=localhost:59444 -ca="$T/relay/ca.pem" -allowed-ports=80,443 \
    -max-connections=0 -accept-sharing "${AGENT_TIMES[@]}" 2>>"$T/agent.log" &
  PID[agent]=$!
}

start_client() {
  local ready="local HTTP/HTTPS proxy listening on" before
  before=$(count "$T/client.log" "$ready")
  KORVEL_DEVICE_TOKEN=c-de "$CLIENT" -relay=localhost:59443 -ca="$T/relay/ca.pem" -country=DE \
    -listen=127.0.0.1:1080 -http-listen=127.0.0.1:1081 "${CLIENT_TIMES[@]}" 2>>"$T/client.log" &
  PID[client]=$!
  wait_for "$T/client.log" "$ready" 15 $((before + 1))
}

# client_ends SECONDS: waits for the client to end; fails unless with status 1
# and the keep-alive cause.
client_ends() {
  local status=0
  wait_pid client "$1" || status=$?
  [ "$status" = 1 ] || fail "the client ended with status $status, want 1"
  tail -n 1 "$T/client.log" | grep -qF "relay tunnel ended: relay did not answer a keep-alive within" ||
    fail "the client ended without the keep-alive cause: $(tail -n 1 "$T/client.log")"
}

# wait_pid NAME SECONDS: like wait, with a limit.
wait_pid() {
  local pid=${PID[$1]} i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      unset "PID[$1]"
      wait "$pid"
      return
    fi
    sleep 0.1
  done
  fail "$1 still running after $2s"
}

mkdir -p "$T/files"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$T/files/big"
head -c 1000 /dev/urandom >"$T/files/small"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=origin.test \
  -addext "subjectAltName=IP:198.51.100.7" -keyout "$T/origin-key.pem" -out "$T/origin.pem" 2>/dev/null
"$ORIGIN" -root "$T/files" -http "198.51.100.7:80" -https "198.51.100.7:443" \
  -cert "$T/origin.pem" -key "$T/origin-key.pem" 2>"$T/origin.log" &
PID[origin]=$!
wait_for "$T/origin.log" "origin listening on 198.51.100.7:443 (https)"

start_relay
start_agent
wait_for "$T/agent.log" "contributor authenticated; sharing is active"
start_client
CURL=(curl -sS --max-time 60 --cacert "$T/origin.pem" -x http://127.0.0.1:1081)
"${CURL[@]}" --fail -o /dev/null http://198.51.100.7/files/small || fail "no traffic before the links died"

# ---- An idle client lets go of a dead link.
sleep "$IDLE"
cut_link "$(local_port 59443)"
t0=$(now)
client_ends "$WAIT"
idle=$(since "$t0")
pass "the idle client let go of its dead relay link"
echo "figure: idle client let go ${idle}s after its link died"

# ---- A download over a link that dies ends, and so does the client.
start_client
( if "${CURL[@]}" --max-time 300 --limit-rate 2M -o "$T/partial" http://198.51.100.7/files/big \
    2>"$T/download.err"; then echo 0 >"$T/download.status"; else echo $? >"$T/download.status"; fi ) &
dl=$!
for ((i = 0; i < 100; i++)); do
  [ "$(stat -c %s "$T/partial" 2>/dev/null || echo 0)" -gt 100000 ] && break
  sleep 0.1
done
[ "$(stat -c %s "$T/partial" 2>/dev/null || echo 0)" -gt 100000 ] || fail "the download did not start"
cut_link "$(local_port 59443)"
t0=$(now)
wait "$dl" || true
download=$(since "$t0")
[ "$(cat "$T/download.status" 2>/dev/null || echo missing)" != 0 ] || fail "the download over a dead link reported success"
client_ends 10
pass "a busy download over a dead link ended"
echo "figure: download ended ${download}s after its link died"

# ---- The agent notices its dead link and shares again on a new one.
start_client
before=$(count "$T/agent.log" "contributor authenticated; sharing is active")
cut_link "$(local_port 59444)"
t0=$(now)
wait_for "$T/agent.log" "contributor authenticated; sharing is active" "$WAIT" $((before + 1))
again=$(since "$t0")
grep -qF "relay connection ended: relay did not answer a keep-alive within" "$T/agent.log" ||
  fail "the agent's session did not end with the keep-alive cause"
"${CURL[@]}" --fail -o /dev/null http://198.51.100.7/files/small || fail "no traffic once the agent was back"
kill -0 "${PID[agent]}" || fail "the agent ended"
pass "the agent left its dead link and shares again"
echo "figure: agent shared again ${again}s after its link died"

# ---- A relay restarted five times, then left up: the delay starts over.
restart_relay() {  # restart_relay STARTS_SO_FAR
  local n=$1 before
  before=$(count "$T/agent.log" "contributor authenticated; sharing is active")
  kill -TERM "${PID[relay]}"
  wait "${PID[relay]}" || true
  start_relay $((n + 1))
  t0=$(now)
  wait_for "$T/agent.log" "contributor authenticated; sharing is active" 60 $((before + 1))
}
starts=1
for ((r = 1; r <= 5; r++)); do
  restart_relay "$starts"
  starts=$((starts + 1))
done
grep -F "relay connection ended:" "$T/agent.log" | tail -n 5 | grep -qF "retrying in 16s" ||
  fail "short sessions did not climb the retry schedule: $(grep -F "relay connection ended:" "$T/agent.log" | tail -n 5)"
sleep "$LONG_SESSION"
restart_relay "$starts"
wait_after_long=$(since "$t0")
last=$(grep -F "relay connection ended:" "$T/agent.log" | tail -n 1)
case $last in
  *"retrying in 1s") ;;
  *) fail "after a long session the agent did not start the delay over: $last" ;;
esac
pass "after five restarts and a long session the agent reconnected after 1s"
echo "figure: agent waited ${wait_after_long}s after a long session ended with the relay back at once"

echo "all liveness checks passed"
