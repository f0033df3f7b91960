#!/usr/bin/env bash
# End to end: curl -> korvel-client -> korvel-devrelay -> korvel-agent ->
# origin servers on TEST-NET addresses, all inside a private network
# namespace (the agent refuses loopback destinations).
#
#   tunnel_test.sh RELAY CLIENT AGENT ORIGIN
set -euo pipefail

RELAY=$1 CLIENT=$2 AGENT=$3 ORIGIN=$4

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
enter_netns "$@"

BIG_MB=${KORVEL_E2E_BIG_MB:-50}
PARALLEL=${KORVEL_E2E_PARALLEL:-20}

ip link set lo up
ip addr add 198.51.100.7/32 dev lo
ip addr add 198.51.100.8/32 dev lo  # nothing listens here
ip addr add 2001:db8::7/128 dev lo nodad

start_workdir e2e


start_relay() {
  "$RELAY" -state-dir "$T/relay" -tokens "c-de:a-de:agent-de,c-fr:a-fr:agent-fr" \
    -exit-locations "agent-de=DE/Frankfurt,agent-fr=FR/Paris" >>"$T/relay.log" 2>&1 &
  PID[relay]=$!
  wait_for "$T/relay.log" "admin (HTTP, loopback) listening on" 15 "${1:-1}"
}

start_agent() {  # start_agent NAME TOKEN
  KORVEL_DEVICE_TOKEN=$2 "$AGENT" -server=localhost:59444 -ca="$T/relay/ca.pem" -allowed-ports=80,443 \
    -max-connections=0 -accept-sharing 2>>"$T/$1.log" &
  PID[$1]=$!
}

start_client() {  # start_client NAME TOKEN COUNTRY SOCKS_PORT HTTP_PORT
  local ready="local HTTP/HTTPS proxy listening on" before
  # Logs are appended across restarts: wait for one more ready line.
  before=$(grep -cF -- "$ready" "$T/$1.log" 2>/dev/null || true)
  KORVEL_DEVICE_TOKEN=$2 "$CLIENT" -relay=localhost:59443 -ca="$T/relay/ca.pem" -country="$3" \
    -listen=127.0.0.1:$4 -http-listen=127.0.0.1:$5 2>>"$T/$1.log" &
  PID[$1]=$!
  wait_for "$T/$1.log" "$ready" 15 $((${before:-0} + 1))
}

# Destinations and their data.
mkdir -p "$T/files"
head -c 100000 /dev/urandom >"$T/files/small"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$T/files/big"
SMALL_SUM=$(sha256sum <"$T/files/small" | cut -d' ' -f1)
BIG_SUM=$(sha256sum <"$T/files/big" | cut -d' ' -f1)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=origin.test \
  -addext "subjectAltName=IP:198.51.100.7,IP:2001:db8::7" \
  -keyout "$T/origin-key.pem" -out "$T/origin.pem" 2>/dev/null
"$ORIGIN" -root "$T/files" -http "198.51.100.7:80,[2001:db8::7]:80" -https "198.51.100.7:443,[2001:db8::7]:443" \
  -cert "$T/origin.pem" -key "$T/origin-key.pem" 2>"$T/origin.log" &
PID[origin]=$!
wait_for "$T/origin.log" "origin listening on [2001:db8::7]:443 (https)"

start_relay
start_agent agent-de a-de
start_agent agent-fr a-fr
wait_for "$T/agent-de.log" "contributor authenticated; sharing is active"
wait_for "$T/agent-fr.log" "contributor authenticated; sharing is active"
start_client client-de c-de DE 1080 1081
start_client client-fr c-fr FR 2080 2081

CURL=(curl -sS --max-time 60 --cacert "$T/origin.pem")
HTTP_PROXY_DE=(-x http://127.0.0.1:1081)

# ---- Every way in, both address families, small file.
declare -A MODES=(
  [connect-https]="${HTTP_PROXY_DE[*]} --proxytunnel https://198.51.100.7/files/small"
  [absolute-get]="${HTTP_PROXY_DE[*]} http://198.51.100.7/files/small"
  [socks5-ipv4]="--socks5 127.0.0.1:1080 http://198.51.100.7/files/small"
  [socks5-ipv6-https]="--socks5 127.0.0.1:1080 https://[2001:db8::7]/files/small"
  [connect-ipv6]="${HTTP_PROXY_DE[*]} --proxytunnel http://[2001:db8::7]/files/small"
)
for mode in "${!MODES[@]}"; do
  # shellcheck disable=SC2086
  sum=$("${CURL[@]}" --fail ${MODES[$mode]} | sha256sum | cut -d' ' -f1) || fail "$mode: curl failed"
  [ "$sum" = "$SMALL_SUM" ] || fail "$mode: checksum differs"
  pass "$mode"
done

# The exit address check: the relay answers for its own service with the
# address of the exit that carried the request.
exit_ip=$(curl -sS --max-time 20 -x http://127.0.0.1:1081 --cacert "$T/relay/ca.pem" https://127.0.0.1:58481/) ||
  fail "what-is-my-address through the tunnel failed"
[ "$exit_ip" = "127.0.0.1" ] || fail "what-is-my-address through the tunnel gave \"$exit_ip\""
pass "what-is-my-address through the tunnel"

# ---- Failures end cleanly: 502 from the HTTP proxy, a SOCKS failure.
for target in http://198.51.100.8/ http://10.1.2.3/ http://198.51.100.7:8080/ http://localhost/; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "${HTTP_PROXY_DE[@]}" "$target" || true)
  [ "$code" = 502 ] || fail "GET $target through the proxy answered $code, want 502"
  code=$(curl -s -o /dev/null -w '%{http_connect}' --max-time 30 "${HTTP_PROXY_DE[@]}" --proxytunnel "$target" || true)
  [ "$code" = 502 ] || fail "CONNECT for $target answered $code, want 502"
  if curl -sS -o /dev/null --max-time 30 --socks5-hostname 127.0.0.1:1080 "$target" 2>"$T/socks-err"; then
    fail "SOCKS5 to $target succeeded"
  fi
  grep -qi socks "$T/socks-err" || fail "SOCKS5 to $target failed without a SOCKS error: $(cat "$T/socks-err")"
  pass "refused cleanly: $target"
done
sum=$("${CURL[@]}" --fail --socks5 127.0.0.1:1080 http://198.51.100.7/files/small | sha256sum | cut -d' ' -f1) ||
  fail "client unusable after refusals"
[ "$sum" = "$SMALL_SUM" ] || fail "client unusable after refusals"
kill -0 "${PID[client-de]}" || fail "client ended after refusals"

# ---- Bulk: parallel downloads and uploads of BIG_MB each, all at once.
mkdir -p "$T/bulk"
start=$(date +%s.%N)
bulk=()
for ((i = 0; i < PARALLEL; i++)); do
  case $((i % 4)) in
    0) down=("${HTTP_PROXY_DE[@]}" --proxytunnel https://198.51.100.7/files/big)
       up=("${HTTP_PROXY_DE[@]}" --proxytunnel https://198.51.100.7/upload) ;;
    1) down=("${HTTP_PROXY_DE[@]}" http://198.51.100.7/files/big)
       up=("${HTTP_PROXY_DE[@]}" http://198.51.100.7/upload) ;;
    2) down=(--socks5 127.0.0.1:1080 http://[2001:db8::7]/files/big)
       up=(--socks5 127.0.0.1:1080 https://[2001:db8::7]/upload) ;;
    3) down=(--socks5 127.0.0.1:2080 https://198.51.100.7/files/big)
       up=(--socks5 127.0.0.1:2080 http://198.51.100.7/upload) ;;
  esac
  ( set -o pipefail; "${CURL[@]}" --max-time 600 --fail "${down[@]}" | sha256sum | cut -d' ' -f1 >"$T/bulk/down-$i" ) \
    2>>"$T/bulk.log" &
  bulk+=($!)
  "${CURL[@]}" --max-time 600 --fail -T "$T/files/big" "${up[@]}" >"$T/bulk/up-$i" 2>>"$T/bulk.log" &
  bulk+=($!)
done
wait_bulk=0
for job in "${bulk[@]}"; do wait "$job" || wait_bulk=1; done
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
[ "$wait_bulk" = 0 ] || fail "a bulk transfer failed: $(head -5 "$T/bulk.log")"
for ((i = 0; i < PARALLEL; i++)); do
  [ "$(cat "$T/bulk/down-$i")" = "$BIG_SUM" ] || fail "download $i arrived damaged"
  [ "$(tr -d '\n' <"$T/bulk/up-$i")" = "$BIG_SUM" ] || fail "upload $i arrived damaged"
done
total=$((2 * PARALLEL * BIG_MB))
rate=$(awk -v t="$total" -v e="$elapsed" 'BEGIN { printf "%.0f", t / e }')
pass "$PARALLEL downloads and $PARALLEL uploads of ${BIG_MB} MB intact; ${total} MB in ${elapsed}s (${rate} MB/s)"

# ---- Losing an agent mid-transfer ends its streams and nothing else.
( "${CURL[@]}" --fail --limit-rate 4M --socks5 127.0.0.1:1080 http://198.51.100.7/files/big \
    | sha256sum | cut -d' ' -f1 >"$T/kill-de" ) 2>"$T/kill-de.err" &
de_job=$!
( "${CURL[@]}" --fail --limit-rate 8M --socks5 127.0.0.1:2080 http://198.51.100.7/files/big \
    | sha256sum | cut -d' ' -f1 >"$T/kill-fr" ) 2>"$T/kill-fr.err" &
fr_job=$!
sleep 2
kill -9 "${PID[agent-de]}"
wait "${PID[agent-de]}" 2>/dev/null || true
unset 'PID[agent-de]'
wait "$de_job" || true
[ "$(cat "$T/kill-de")" != "$BIG_SUM" ] || fail "the transfer through the killed agent completed"
wait "$fr_job" || fail "the transfer through the other agent failed: $(cat "$T/kill-fr.err")"
[ "$(cat "$T/kill-fr")" = "$BIG_SUM" ] || fail "the transfer through the other agent arrived damaged"
kill -0 "${PID[client-de]}" || fail "the client of the killed agent's streams ended"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "${HTTP_PROXY_DE[@]}" http://198.51.100.7/ || true)
[ "$code" = 502 ] || fail "without an exit in DE the proxy answered $code, want 502"
start_agent agent-de a-de
wait_for "$T/agent-de.log" "contributor authenticated; sharing is active" 15 2
sum=$("${CURL[@]}" --fail --socks5 127.0.0.1:1080 http://198.51.100.7/files/small | sha256sum | cut -d' ' -f1) ||
  fail "DE did not work again once its agent was back"
[ "$sum" = "$SMALL_SUM" ] || fail "DE did not work again once its agent was back"
pass "killing an agent ended only its streams"

# ---- Restarting the relay: clients end with status 1, agents reconnect.
kill -TERM "${PID[relay]}"
wait "${PID[relay]}" || fail "relay did not stop cleanly"
for c in client-de client-fr; do
  status=0
  wait "${PID[$c]}" || status=$?
  unset "PID[$c]"
  [ "$status" = 1 ] || fail "$c ended with status $status, want 1"
  grep -q "relay tunnel ended" "$T/$c.log" || fail "$c did not log the end of its relay tunnel"
done
wait_for "$T/agent-de.log" "relay connection ended:" 10
start_relay 2
wait_for "$T/agent-de.log" "contributor authenticated; sharing is active" 40 3
wait_for "$T/agent-fr.log" "contributor authenticated; sharing is active" 40 2
start_client client-de c-de DE 1080 1081
sum=$("${CURL[@]}" --fail "${HTTP_PROXY_DE[@]}" http://198.51.100.7/files/small | sha256sum | cut -d' ' -f1) ||
  fail "no traffic after the relay restart"
[ "$sum" = "$SMALL_SUM" ] || fail "no traffic after the relay restart"
pass "relay restart: clients ended with status 1, agents reconnected"

echo "all end-to-end checks passed"
