#!/usr/bin/env bash
# End to end, inside a private network namespace: a destination that resets
# its connection reaches curl as a failure through both front ends, as it
# does directly; and the agent's connection cap holds while opens to
# black-holed destinations (nftables drops their SYNs) are still dialling.
#
#   hardening_test.sh RELAY CLIENT AGENT ORIGIN
set -euo pipefail

RELAY=$1 CLIENT=$2 AGENT=$3 ORIGIN=$4

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
enter_netns "$@"

ip link set lo up
ip addr add 198.51.100.7/32 dev lo
ip addr add 203.0.113.9/32 dev lo  # black-holed below

start_nft
nft add rule inet korvel out ip daddr 203.0.113.9 drop

start_workdir hardening


"$ORIGIN" -root "$T" -http "198.51.100.7:80" 2>"$T/origin.log" &
PID[origin]=$!
wait_for "$T/origin.log" "origin listening on 198.51.100.7:80 (http)"

"$RELAY" -state-dir "$T/relay" -tokens "c-de:a-de:agent-de,c-fr:a-fr:agent-fr" \
  -exit-locations "agent-de=DE/Frankfurt,agent-fr=FR/Paris" >>"$T/relay.log" 2>&1 &
PID[relay]=$!
wait_for "$T/relay.log" "admin (HTTP, loopback) listening on"

start_agent() {  # start_agent NAME TOKEN MAX_CONNECTIONS
  KORVEL_DEVICE_TOKEN=$2 "$AGENT" -server=localhost:59444 -ca="$T/relay/ca.pem" -allowed-ports=80,443 \
    -max-connections="$3" -accept-sharing 2>>"$T/$1.log" &
  PID[$1]=$!
  wait_for "$T/$1.log" "contributor authenticated; sharing is active"
}
start_client() {  # start_client NAME TOKEN COUNTRY SOCKS_PORT HTTP_PORT
  KORVEL_DEVICE_TOKEN=$2 "$CLIENT" -relay=localhost:59443 -ca="$T/relay/ca.pem" -country="$3" \
    -listen=127.0.0.1:$4 -http-listen=127.0.0.1:$5 2>>"$T/$1.log" &
  PID[$1]=$!
  wait_for "$T/$1.log" "local HTTP/HTTPS proxy listening on"
}
start_agent agent-de a-de 0
start_agent agent-fr a-fr 2
start_client client-de c-de DE 1080 1081
start_client client-fr c-fr FR 2080 2081

# ---- A reset destination: every way in fails like the direct fetch.
URL=http://198.51.100.7/reset/5000
declare -A WAYS=(
  [direct]=""
  [absolute-get]="-x http://127.0.0.1:1081"
  [connect]="-x http://127.0.0.1:1081 --proxytunnel"
  [socks5]="--socks5 127.0.0.1:1080"
  [absolute-get-http1.0]="-x http://127.0.0.1:1081 --http1.0"
)
for way in "${!WAYS[@]}"; do
  status=0
  # shellcheck disable=SC2086
  curl -sS --max-time 30 -o "$T/body" ${WAYS[$way]} "$URL" 2>"$T/curl.err" || status=$?
  case $status in
    56 | 18) ;;
    *) fail "$way: a reset download ended with curl status $status ($(cat "$T/curl.err")), want 56 or 18" ;;
  esac
  pass "$way: a reset download fails (curl $status, $(wc -c <"$T/body") bytes)"
done

# ---- The cap counts opens still dialling. FR's agent takes 2 connections;
# 12 requests to a black-holed address must leave at most 2 dials pending.
syn_sent() { ss -Htn state syn-sent dst 203.0.113.9 | wc -l; }
holes=()
for ((i = 0; i < 12; i++)); do
  curl -s -o /dev/null --max-time 40 --socks5 127.0.0.1:2080 http://203.0.113.9/ 2>/dev/null &
  holes+=($!)
done
for ((i = 0; i < 100 && $(syn_sent) < 2; i++)); do sleep 0.1; done
[ "$(syn_sent)" -ge 2 ] || fail "the black-holed dials never started"
sleep 1  # the other ten requests have reached the agent by now
n=$(syn_sent)
[ "$n" -le 2 ] || fail "$n dials pending with -max-connections=2"
# While the two dials hold the cap, an accepting destination is refused too.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x http://127.0.0.1:2081 http://198.51.100.7/ || true)
[ "$code" = 502 ] || fail "with the cap held by pending dials the proxy answered $code, want 502"
pass "pending dials hold the cap: $n SYN-SENT, an accepting destination refused"
for job in "${holes[@]}"; do wait "$job" || true; done
# The failed dials gave their places back.
got=""
for ((i = 0; i < 30; i++)); do
  got=$(curl -s --max-time 20 -x http://127.0.0.1:2081 http://198.51.100.7/ || true)
  [ "$got" = "origin ok" ] && break
  sleep 1
done
[ "$got" = "origin ok" ] || fail "the cap was not given back after the dials failed"
[ "$(syn_sent)" = 0 ] || fail "dials still pending after their limit"
pass "failed dials gave their places back"

echo "all hardening checks passed"
