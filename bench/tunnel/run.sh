#!/usr/bin/env bash
# Whole-path tunnel benchmark: curl -> korvel-client -> korvel-devrelay ->
# korvel-agent -> origin, side by side with curl -> ssh -D -> sshd -> the same
# origin, in turns (A B A B ...), inside a private network and mount namespace.
# Reports medians and ratios; it never fails on a figure, only on a broken run.
#
#   bench/tunnel/run.sh [BUILD_DIR]        (QUICK=1 for small sizes)
#
# See README.md for the knobs.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=$(realpath -m "${1:-$SRC/build-bench}")
# The helper may come from a newer tree than the programs under test.
TOOL=$(realpath -m "${BENCH_TOOL:-$BUILD/bench/tunnel/korvel_bench_tunnel}")

if [ -z "${KORVEL_BENCH_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    # sshd needs its privilege-separation user, which a user namespace lacks.
    echo "run.sh: needs root (sudo) for the network namespace and sshd" >&2
    exit 1
  fi
  for t in korvel-client korvel-agent korvel-devrelay; do
    [ -x "$BUILD/bundle/$t" ] || need_build=1
  done
  [ "${BENCH_TOOL:-}" ] || [ -x "$TOOL" ] || need_build=1
  if [ "${need_build:-}" ] || [ "${BUILD_ALWAYS:-}" ]; then
    [ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$SRC" -B "$BUILD" -G Ninja -DKORVEL_WITH_APP=OFF
    cmake --build "$BUILD" -j"$(nproc)" --target korvel-client korvel-agent korvel-devrelay korvel_bench_tunnel
  fi
  if [[ " ${ONLY:-ttfb} " == *" ttfb "* ]] && ! "$TOOL" link -h >/dev/null 2>&1; then
    echo "run.sh: $TOOL has no delay link (built from older sources): rebuild it, point BENCH_TOOL at a newer one, or leave ttfb out of ONLY" >&2
    exit 1
  fi
  for p in curl ssh ssh-keygen /usr/sbin/sshd openssl ip unshare; do
    command -v "$p" >/dev/null || { echo "run.sh: $p is missing (scripts/install-deps)" >&2; exit 1; }
  done
  export KORVEL_BENCH_NETNS=1
  if ! unshare --net --mount true; then
    echo "run.sh: cannot create a private network namespace" >&2
    exit 1
  fi
  exec unshare --net --mount -- "$0" "$BUILD"
fi

# ---------------------------------------------------------------- settings
QUICK=${QUICK:-}
if [ "$QUICK" ]; then
  BULK_MIB=${BULK_MIB:-64} PAR_STREAMS=${PAR_STREAMS:-32} PAR_MIB=${PAR_MIB:-2}
  SEQ_N=${SEQ_N:-100} HOLD_N=${HOLD_N:-100} PAIRS=${PAIRS:-2} SPEED_SECONDS=${SPEED_SECONDS:-1}
  SEQ_BUDGET=${SEQ_BUDGET:-5} TTFB_N=${TTFB_N:-10} WAN_MIB=${WAN_MIB:-16}
else
  BULK_MIB=${BULK_MIB:-1024} PAR_STREAMS=${PAR_STREAMS:-32} PAR_MIB=${PAR_MIB:-16}
  SEQ_N=${SEQ_N:-1000} HOLD_N=${HOLD_N:-1000} PAIRS=${PAIRS:-5} SPEED_SECONDS=${SPEED_SECONDS:-3}
  SEQ_BUDGET=${SEQ_BUDGET:-20} TTFB_N=${TTFB_N:-20} WAN_MIB=${WAN_MIB:-64}
fi
# The delay link's round trips, for the time-to-first-byte and round-trip
# sections: whole milliseconds, separated by spaces or commas.
read -ra RTTS <<<"${RTT_MS:-20 50 100}"
RTTS=(${RTTS[*]//,/ })
[ ${#RTTS[@]} -gt 0 ] || { echo "run.sh: RTT_MS is empty" >&2; exit 1; }
for r in "${RTTS[@]}"; do
  [[ $r =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: RTT_MS must be whole milliseconds above 0, not $r" >&2; exit 1; }
done
# The development relay's loops: one per core (0) by default, so that the
# relay's TLS work is not one thread's; 1 measures the single-loop relay.
RELAY_LOOPS=${RELAY_LOOPS:-0}
[[ $RELAY_LOOPS =~ ^[0-9]+$ ]] || { echo "run.sh: RELAY_LOOPS must be a whole number" >&2; exit 1; }
# What the link holds in flight a direction; far above what any path here
# keeps in flight, so that the link is never the limit.
LINK_HOLD_MIB=${LINK_HOLD_MIB:-32}
# The protocol's ceiling over a round trip: 16 DATA frames of 64 KiB per
# stream before the relay or the client must wait for credit.
WINDOW_MIB=1
SSH_CIPHER=${SSH_CIPHER:-}  # empty: OpenSSH's own default
OUT=${OUT:-/tmp/korvel-tunnel-bench-$(date +%Y%m%d-%H%M%S).txt}

CLIENT=$BUILD/bundle/korvel-client AGENT=$BUILD/bundle/korvel-agent RELAY=$BUILD/bundle/korvel-devrelay
ORIGIN_IP=198.51.100.7
ORIGIN=http://$ORIGIN_IP
KSOCKS=127.0.0.1:1080 KHTTP=127.0.0.1:1081 SSOCKS=127.0.0.1:3080 SSHD_PORT=2222
# Delay links (RTT_MS) in front of the relay's client port, of sshd, and of
# the origin (the last for curl alone: what the link itself costs).
LINK_RELAY_PORT=59453 LINK_SSHD_PORT=2232 LINK_ORIGIN=127.0.0.1:8080
CLK_TCK=$(getconf CLK_TCK)

ip link set lo up
ip addr add $ORIGIN_IP/32 dev lo
# sshd insists on its privilege-separation directory; keep it in our own /run.
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/sshd
ulimit -n "$(ulimit -Hn)"

T=$(mktemp -d /tmp/korvel-tunnel-bench-XXXXXX)
mkdir -p "$T/r"
declare -A PID

cleanup() {
  for name in "${!PID[@]}"; do kill -9 "${PID[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-}" ]; then echo "kept $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT

die() {
  echo "run.sh: $*" >&2
  for log in "$T"/*.log; do
    [ -f "$log" ] || continue
    echo "----- $(basename "$log") (last 20 lines)" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

wait_for() {  # wait_for LOG TEXT [SECONDS] [COUNT]
  local log=$1 text=$2 limit=${3:-20} count=${4:-1} i
  for ((i = 0; i < limit * 10; i++)); do
    if [ "$(grep -cF -- "$text" "$log" 2>/dev/null || true)" -ge "$count" ]; then return 0; fi
    sleep 0.1
  done
  die "no \"$text\" in $(basename "$log") within ${limit}s"
}

now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Process and all its descendants.
tree() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}

cpu_ticks() {  # user+system ticks of the given processes and their descendants
  local total=0 p f
  for p in $(for q in "$@"; do tree "$q"; done); do
    f=$(cat /proc/"$p"/stat 2>/dev/null) || continue
    f=${f##*) }
    set -- $f
    total=$((total + ${12} + ${13}))
  done
  echo $total
}

thread_ticks() {  # "tid ticks" (user+system) of each thread of one process
  local t f
  for t in /proc/"$1"/task/*; do
    f=$(cat "$t"/stat 2>/dev/null) || continue
    f=${f##*) }
    set -- $f
    echo "${t##*/} $((${12} + ${13}))"
  done
}

busiest_thread() {  # busiest_thread BEFORE AFTER: the most ticks one thread gained
  awk 'NR == FNR { t0[$1] = $2; next } { d = $2 - t0[$1]; if (d > m) m = d } END { print m + 0 }' \
    <(echo "$1") <(echo "$2")
}

rss_kib() {  # resident set of the given processes and their descendants
  local total=0 p v
  for p in $(for q in "$@"; do tree "$q"; done); do
    v=$(awk '/^VmRSS:/ { print $2 }' /proc/"$p"/status 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo $total
}

record() { echo "$2" >>"$T/r/$1"; }  # record METRIC VALUE

median() {
  [ -s "$T/r/$1" ] || { echo nan; return; }
  sort -g "$T/r/$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

calc() {  # a figure not measured (nan) stays nan: awk would read the word as 0
  if [[ $1 == *nan* ]]; then echo nan; return; fi
  awk "BEGIN { x = $1; if (x != x) print \"nan\"; else printf \"%.${2:-2}f\", x }" 2>/dev/null || echo nan
}

# ---------------------------------------------------------------- the parties
"$TOOL" serve -listen "$ORIGIN_IP:80" 2>"$T/origin.log" &
PID[origin]=$!
wait_for "$T/origin.log" "bench origin listening on"

"$RELAY" -state-dir "$T/relay" -tokens "c1:a1:bench" -exit-locations "bench=DE/Frankfurt" \
  -api-listen= -geo-listen= -ip-listen= -loops "$RELAY_LOOPS" >>"$T/relay.log" 2>&1 &
PID[relay]=$!
wait_for "$T/relay.log" "admin (HTTP, loopback) listening on"

agents=0
start_korvel() {  # start_korvel [link]: the client reaches the relay directly or over the delay link
  local relay_port=59443
  [ "${1:-}" = link ] && relay_port=$LINK_RELAY_PORT
  stop_korvel
  # Without RATE_KBPS the agent gets no -max-rate at all, so agents built
  # before the flag run the same command.
  KORVEL_DEVICE_TOKEN=a1 "$AGENT" -server=localhost:59444 -ca="$T/relay/ca.pem" -allowed-ports=80 \
    -max-connections=0 ${RATE_KBPS:+-max-rate=$RATE_KBPS} -accept-sharing 2>>"$T/agent.log" &
  PID[agent]=$!
  agents=$((agents + 1))
  wait_for "$T/agent.log" "contributor authenticated; sharing is active" 20 $agents
  # A background job opens its own redirections late: empty the log first, so
  # the wait below cannot take the last client's line for this one's.
  : >"$T/client.log"
  KORVEL_DEVICE_TOKEN=c1 "$CLIENT" -relay=localhost:$relay_port -ca="$T/relay/ca.pem" -country=DE \
    -listen=$KSOCKS -http-listen=$KHTTP 2>"$T/client.log" &
  PID[client]=$!
  wait_for "$T/client.log" "local HTTP/HTTPS proxy listening on"
}
stop_korvel() {
  local p
  for p in client agent; do
    if [ "${PID[$p]:-}" ]; then
      kill -TERM "${PID[$p]}" 2>/dev/null || true
      wait "${PID[$p]}" 2>/dev/null || true
      unset "PID[$p]"
    fi
  done
}

mkdir -m 700 "$T/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/user_key"
cp "$T/ssh/user_key.pub" "$T/ssh/authorized_keys"
for port in $SSHD_PORT $LINK_SSHD_PORT; do
  echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$T/ssh/host_key.pub")" >>"$T/ssh/known_hosts"
done
cat >"$T/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSHD_PORT
HostKey $T/ssh/host_key
PidFile $T/ssh/sshd.pid
AuthorizedKeysFile $T/ssh/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding yes
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$T/ssh/sshd_config" 2>"$T/sshd.log" &
PID[sshd]=$!
SSH=(ssh -F /dev/null -i "$T/ssh/user_key" -o IdentitiesOnly=yes -o IdentityAgent=none
  -o BatchMode=yes -o UserKnownHostsFile="$T/ssh/known_hosts" -o GlobalKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=yes -o ExitOnForwardFailure=yes)
[ "$SSH_CIPHER" ] && SSH+=(-c "$SSH_CIPHER")
for ((i = 0; i < 50; i++)); do
  "${SSH[@]}" -p $SSHD_PORT -v root@127.0.0.1 true 2>"$T/ssh-probe.log" && break
  sleep 0.1
done
[ "$i" -lt 50 ] || die "cannot log in to the throwaway sshd: $(tail -3 "$T/ssh-probe.log")"
SSH_CIPHER_USED=$(sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' "$T/ssh-probe.log" | head -1)

start_ssh() {  # start_ssh [link]: ssh reaches sshd directly or over the delay link
  local port=$SSHD_PORT
  [ "${1:-}" = link ] && port=$LINK_SSHD_PORT
  stop_ssh
  "${SSH[@]}" -p "$port" -N -D $SSOCKS root@127.0.0.1 2>"$T/ssh.log" &
  PID[ssh]=$!
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>/dev/tcp/127.0.0.1/3080) 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "ssh -D did not start listening"
}
stop_ssh() {
  if [ "${PID[ssh]:-}" ]; then
    kill -TERM "${PID[ssh]}" 2>/dev/null || true
    wait "${PID[ssh]}" 2>/dev/null || true
    unset 'PID[ssh]'
    # Let the server's session processes go before the next measurement.
    for ((i = 0; i < 50; i++)); do
      [ "$(tree "${PID[sshd]}" | wc -l)" -le 1 ] && break
      sleep 0.1
    done
  fi
}

start_links() {  # start_links RTT_MS
  local rtt=$1 name to listen
  for name in relay sshd origin; do
    case $name in
      relay) listen=127.0.0.1:$LINK_RELAY_PORT to=127.0.0.1:59443 ;;
      sshd) listen=127.0.0.1:$LINK_SSHD_PORT to=127.0.0.1:$SSHD_PORT ;;
      origin) listen=$LINK_ORIGIN to=$ORIGIN_IP:80 ;;
    esac
    : >"$T/link-$name.log"
    "$TOOL" link -listen "$listen" -target "$to" -rtt-ms "$rtt" -hold-mib "$LINK_HOLD_MIB" 2>"$T/link-$name.log" &
    PID[link_$name]=$!
    wait_for "$T/link-$name.log" "bench link listening on"
  done
}
stop_links() {
  local name
  for name in relay sshd origin; do
    kill -TERM "${PID[link_$name]}" 2>/dev/null || true
    wait "${PID[link_$name]}" 2>/dev/null || true
    unset "PID[link_$name]"
  done
}

start_korvel
start_ssh
TLS_CIPHER=$(openssl s_client -connect 127.0.0.1:59443 -servername localhost -CAfile "$T/relay/ca.pem" \
  </dev/null 2>/dev/null | sed -n 's/^ *Cipher *: *\(.*\)/\1/p; s/^New, TLSv1.3, Cipher is \(.*\)/\1/p' | head -1)

# Proxy arguments for curl by path: kc = korvel CONNECT, ks = korvel SOCKS5,
# ssh = ssh -D SOCKS5, direct = no proxy.
declare -A VIA=(
  [kc]="-x http://$KHTTP --proxytunnel"
  [ks]="--socks5 $KSOCKS"
  [ssh]="--socks5 $SSOCKS"
  [direct]=""
)
procs_of() {  # processes whose CPU a path costs
  case $1 in
    kc | ks) echo "${PID[client]} ${PID[agent]} ${PID[relay]}" ;;
    ssh) echo "${PID[ssh]} ${PID[sshd]}" ;;
    direct) echo "" ;;
  esac
}

CURL=(curl -sS --no-progress-meter --fail --max-time 900)

# PERF=1: the first 1-stream, N-stream and set-up runs of each path are
# recorded with perf (their processes only) and summarised per program, hottest symbols first, in
# PERF_DIR (default: beside the report). PERF_CALLGRAPH=dwarf gives callers
# in programs built without frame pointers.
PERF_DIR=${PERF_DIR:-${OUT%.txt}-perf}
PROFILER=""
profile_start() {  # profile_start PATH PID...
  local path=$1
  shift
  if [ "${SYSCALLS:-}" ]; then
    syscalls_start "$path" "$@"
    return 0
  fi
  [ "${PERF:-}" ] && [ $# -gt 0 ] && [ ! -e "$PERF_DIR/$path.data" ] || return 0
  mkdir -p "$PERF_DIR"
  perf record -q -F "${PERF_FREQ:-499}" --call-graph "${PERF_CALLGRAPH:-fp}" -o "$PERF_DIR/$path.data" \
    -p "$(for q in "$@"; do tree "$q"; done | paste -sd,)" 2>"$PERF_DIR/$path.log" &
  PROFILER="$path:$!"
  sleep 0.5  # perf attaches before the transfer starts
}
profile_stop() {
  [ "${SYSCALLS:-}" ] && syscalls_stop
  [ "$PROFILER" ] || return 0
  local path=${PROFILER%%:*} pid=${PROFILER#*:}
  PROFILER=""
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  "$HERE/perf-summary.sh" "$PERF_DIR/$path.data" >"$PERF_DIR/$path.txt" 2>>"$PERF_DIR/$path.log" || true
}

# SYSCALLS=1: the same runs under strace -c instead, one count per program
# (strace slows them: the run's own figures are not worth much then), in
# PERF_DIR/PATH.syscalls, with the calls per MiB moved (per request for
# the set-up runs) from PROFILE_UNITS.
TRACERS=()
TRACED=""
PROFILE_UNITS=1
syscalls_start() {  # syscalls_start PATH PID...
  local path=$1 p
  shift
  [ $# -gt 0 ] && [ ! -e "$PERF_DIR/$path.syscalls" ] || return 0
  mkdir -p "$PERF_DIR"
  TRACED=$path
  TRACERS=()
  for p in $(for q in "$@"; do tree "$q"; done); do
    strace -c -f -q -p "$p" -o "$PERF_DIR/$path.$(cat /proc/"$p"/comm)-$p.strace" &
    TRACERS+=("$!")
  done
  sleep 0.5
}
syscalls_stop() {
  local t f
  [ "$TRACED" ] || return 0
  for t in "${TRACERS[@]}"; do kill -INT "$t" 2>/dev/null || true; done
  for t in "${TRACERS[@]}"; do wait "$t" 2>/dev/null || true; done
  for f in "$PERF_DIR/$TRACED".*.strace; do
    f=${f##*/}
    f=${f#"$TRACED".}
    f=${f%.strace}
    echo "# $f: calls per unit ($PROFILE_UNITS units), most first"
    # strace -c rows: % seconds usecs/call calls [errors] name
    awk -v u="$PROFILE_UNITS" '$1 ~ /^[0-9.]+$/ && $NF != "total" && NF >= 5 {
        e = NF == 6 ? $5 : 0; printf "  %-16s %10.2f calls %10.2f failed\n", $NF, $4 / u, e / u; n += $4 }
      END { printf "  %-16s %10.2f calls\n", "all", n / u }' "$PERF_DIR/$TRACED.$f.strace" | sort -k2 -gr
  done >"$PERF_DIR/$TRACED.syscalls"
  TRACED=""
}

# ---------------------------------------------------------------- measurements
bulk() {  # bulk PATH: one stream of BULK_MIB
  local path=$1 bytes=$((BULK_MIB * 1048576)) c0=() t0 t1 got i pr th0=""
  read -ra pr <<<"$(procs_of "$path")"
  for i in "${pr[@]}"; do c0+=("$(cpu_ticks "$i")"); done
  [ "$path" = ssh ] || th0=$(thread_ticks "${PID[relay]}")
  PROFILE_UNITS=$BULK_MIB
  profile_start "$path" "${pr[@]}"
  t0=$(now)
  # shellcheck disable=SC2086
  got=$("${CURL[@]}" ${VIA[$path]} -o /dev/null -w '%{size_download}' "$ORIGIN/bytes/$bytes") || die "bulk $path: curl failed"
  t1=$(now)
  profile_stop
  [ "$got" = "$bytes" ] || die "bulk $path: got $got of $bytes bytes"
  record "bulk.$path" "$(calc "$bytes / 1048576 / ($t1 - $t0)" 1)"
  for i in "${!pr[@]}"; do
    record "cpu1.$path.$i" "$(calc "($(cpu_ticks "${pr[$i]}") - ${c0[$i]}) / $CLK_TCK / ($bytes / 1073741824)" 3)"
  done
  [ -z "$th0" ] || record "cpu1.$path.relaythread" \
    "$(calc "$(busiest_thread "$th0" "$(thread_ticks "${PID[relay]}")") / $CLK_TCK / ($bytes / 1073741824)" 3)"
}

parallel() {  # parallel PATH: PAR_STREAMS streams of PAR_MIB at once
  local path=$1 bytes=$((PAR_MIB * 1048576)) c0=() t0 t1 sum i pr th0=""
  read -ra pr <<<"$(procs_of "$path")"
  for i in "${pr[@]}"; do c0+=("$(cpu_ticks "$i")"); done
  [ "$path" = ssh ] || th0=$(thread_ticks "${PID[relay]}")
  PROFILE_UNITS=$((PAR_MIB * PAR_STREAMS))
  profile_start "par-$path" "${pr[@]}"
  t0=$(now)
  # shellcheck disable=SC2086
  sum=$("${CURL[@]}" -Z --parallel-max "$PAR_STREAMS" --parallel-immediate ${VIA[$path]} -o /dev/null \
    -w '%{size_download}\n' "$ORIGIN/bytes/$bytes?[1-$PAR_STREAMS]" | awk '{ s += $1 } END { print s }') ||
    die "parallel $path: curl failed"
  t1=$(now)
  profile_stop
  [ "$sum" = $((bytes * PAR_STREAMS)) ] || die "parallel $path: got $sum of $((bytes * PAR_STREAMS)) bytes"
  record "par.$path" "$(calc "$sum / 1048576 / ($t1 - $t0)" 1)"
  for i in "${!pr[@]}"; do
    record "cpuN.$path.$i" "$(calc "($(cpu_ticks "${pr[$i]}") - ${c0[$i]}) / $CLK_TCK / ($sum / 1073741824)" 3)"
  done
  [ -z "$th0" ] || record "cpuN.$path.relaythread" \
    "$(calc "$(busiest_thread "$th0" "$(thread_ticks "${PID[relay]}")") / $CLK_TCK / ($sum / 1073741824)" 3)"
}

sequence() {  # sequence PATH: SEQ_N short requests, each on a new connection
  local path=$1 t0 t1 n rc=0 pr
  read -ra pr <<<"$(procs_of "$path")"
  PROFILE_UNITS=$SEQ_N
  profile_start "seq-$path" "${pr[@]}"
  t0=$(now)
  # A slow path ends at the time budget; its rate comes from what it finished.
  # shellcheck disable=SC2086
  timeout "$SEQ_BUDGET" stdbuf -oL "${CURL[@]}" ${VIA[$path]} -H 'Connection: close' -o /dev/null -w '%{time_total}\n' \
    "$ORIGIN/bytes/100?[1-$SEQ_N]" >"$T/seq.times" || rc=$?
  t1=$(now)
  profile_stop
  [ "$rc" = 0 ] || [ "$rc" = 124 ] || die "sequence $path: curl failed ($rc)"
  n=$(wc -l <"$T/seq.times")
  [ "$rc" = 124 ] || [ "$n" = "$SEQ_N" ] || die "sequence $path: $n of $SEQ_N answered"
  [ "$n" -gt 0 ] || die "sequence $path: nothing answered within ${SEQ_BUDGET}s"
  record "seqdone.$path" "$n"
  record "seqrate.$path" "$(calc "$n / ($t1 - $t0)" 0)"
  record "seqlat.$path" "$(sort -g "$T/seq.times" | awk '{ v[NR] = $1 } END { printf "%.3f", 1000 * v[int((NR + 1) / 2)] }')"
}

hold() {  # hold PATH: HOLD_N idle tunnels; RSS per tunnel of each process
  local path=$1 proxy pr base=() i line
  case $path in
    kc) start_korvel; proxy=http://$KHTTP ;;
    ks) start_korvel; proxy=socks5://$KSOCKS ;;
    ssh) start_ssh; proxy=socks5://$SSOCKS ;;
  esac
  read -ra pr <<<"$(procs_of "$path")"
  [ "$path" = ssh ] || pr=("${pr[0]}" "${pr[1]}")  # the relay is not ours to ship
  sleep 1
  for i in "${pr[@]}"; do base+=("$(rss_kib "$i")"); done
  : >"$T/hold.out"  # the last sample's "ready" must not count for this one
  "$TOOL" hold -proxy "$proxy" -target "$ORIGIN_IP:80" -n "$HOLD_N" >"$T/hold.out" 2>"$T/hold.log" &
  PID[hold]=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q '^ready' "$T/hold.out" && break
    kill -0 "${PID[hold]}" 2>/dev/null || die "hold $path: helper ended: $(cat "$T/hold.log")"
    sleep 0.1
  done
  line=$(cat "$T/hold.out")
  # A stray failed open is reported; more than 1 in 100 spoils the sample.
  read -r _ held _ failed _ <<<"$line"
  [ "${held:-0}" -gt 0 ] && [ $((failed * 100)) -le "$HOLD_N" ] || die "hold $path: ${line:-no answer}"
  [ "$failed" = 0 ] || echo "  hold $path: $line" | tee -a "$T/r/hold.failures" >&2
  sleep 1  # idle: let every tunnel settle
  for i in "${!pr[@]}"; do
    record "rss.$path.$i" "$(rss_kib "${pr[$i]}")"
    record "rssper.$path.$i" "$(calc "($(rss_kib "${pr[$i]}") - ${base[$i]}) / $held" 1)"
  done
  kill -TERM "${PID[hold]}"
  wait "${PID[hold]}" 2>/dev/null || true
  unset 'PID[hold]'
}

ttfb() {  # ttfb PATH: TTFB_N small requests over the delay link (CUR_RTT), each on a new connection
  local path=$1 url=$ORIGIN n gap_ms=$((CUR_RTT * 10 > 200 ? CUR_RTT * 10 : 200))
  # Without a proxy curl reaches the origin over a link of its own: one round trip.
  [ "$path" = direct ] && url=http://$LINK_ORIGIN
  # Connections start gap_ms apart, so each one finds the path idle: back to
  # back, ssh's channel open can wait behind the previous channel's close.
  # shellcheck disable=SC2086
  "${CURL[@]}" --max-time 20 --rate "$((3600000 / gap_ms))/h" ${VIA[$path]} -H 'Connection: close' -o /dev/null \
    -w '%{time_starttransfer}\n' "$url/bytes/100?[1-$TTFB_N]" >"$T/ttfb.times" || die "ttfb $path: curl failed"
  n=$(wc -l <"$T/ttfb.times")
  [ "$n" = "$TTFB_N" ] || die "ttfb $path: $n of $TTFB_N answered"
  record "ttfb.$CUR_RTT.$path" "$(sort -g "$T/ttfb.times" | awk '{ v[NR] = $1 } END { printf "%.3f", 1000 * v[int((NR + 1) / 2)] }')"
}

wan() {  # wan PATH: one download and one upload of WAN_MIB over the delay link (CUR_RTT)
  local path=$1 url=$ORIGIN bytes=$((WAN_MIB * 1048576)) got pre end
  [ "$path" = direct ] && url=http://$LINK_ORIGIN
  # From the request's first byte to the transfer's last: one round trip
  # (the request, or the answer to the upload) plus the transfer itself.
  # shellcheck disable=SC2086
  read -r got pre end <<<"$("${CURL[@]}" ${VIA[$path]} -o /dev/null \
    -w '%{size_download} %{time_pretransfer} %{time_total}' "$url/bytes/$bytes")" || die "wan download $path: curl failed"
  [ "$got" = "$bytes" ] || die "wan download $path: got $got of $bytes bytes"
  record "wdown.$CUR_RTT.$path" "$(calc "$bytes / 1048576 / ($end - $pre)" 1)"
  # shellcheck disable=SC2086
  read -r got pre end <<<"$("${CURL[@]}" ${VIA[$path]} -H 'Expect:' -T "$T/upload.bin" -o "$T/upload.answer" \
    -w '%{size_upload} %{time_pretransfer} %{time_total}' "$url/upload")" || die "wan upload $path: curl failed"
  [ "$got" = "$bytes" ] && [ "$(cat "$T/upload.answer")" = "$bytes" ] ||
    die "wan upload $path: sent $got of $bytes bytes, origin read $(cat "$T/upload.answer")"
  record "wup.$CUR_RTT.$path" "$(calc "$bytes / 1048576 / ($end - $pre)" 1)"
}

# ---------------------------------------------------------------- the rate limit
# RATE_KBPS=N: the agent runs with -max-rate=N and this section replaces the
# others: RATE_STREAMS downloads at once through korvel CONNECT for
# RATE_SECONDS, RATE_RUNS times; the aggregate rate against the limit.
if [ "${RATE_KBPS:-}" ]; then
  [[ $RATE_KBPS =~ ^[1-9][0-9]*$ ]] || die "RATE_KBPS must be a whole number of kbit/s above 0"
  RATE_STREAMS=${RATE_STREAMS:-8} RATE_SECONDS=${RATE_SECONDS:-30} RATE_RUNS=${RATE_RUNS:-1}
  # Each download could carry the whole limit's worth on its own: the time,
  # not the size, ends the run.
  bytes=$((RATE_KBPS * 125 * RATE_SECONDS))
  {
    echo "KorvelProxy agent rate limit: -max-rate=$RATE_KBPS kbit/s, $RATE_STREAMS downloads at once for ${RATE_SECONDS}s"
    echo "agent: $(grep -F "bandwidth sharing enabled" "$T/agent.log" | tail -1 | cut -c21-)"
  } | tee "$OUT"
  for ((run = 1; run <= RATE_RUNS; run++)); do
    t0=$(now)
    # Every download ends at the time limit (curl's status 28); only the
    # bytes count.
    # shellcheck disable=SC2086
    sum=$("${CURL[@]}" --max-time "$RATE_SECONDS" -Z --parallel-max "$RATE_STREAMS" --parallel-immediate ${VIA[kc]} \
      -o /dev/null -w '%{size_download}\n' "$ORIGIN/bytes/$bytes?[1-$RATE_STREAMS]" 2>/dev/null |
      awk '{ s += $1 } END { print s + 0 }' || true)
    t1=$(now)
    kbps=$(calc "$sum * 8 / 1000 / ($t1 - $t0)" 0)
    ratio=$(calc "$kbps / $RATE_KBPS" 3)
    verdict=$(awk "BEGIN { exit !($ratio >= 0.9 && $ratio <= 1.1) }" && echo "within 10%" || echo "OFF by more than 10%")
    echo "run $run: $sum bytes in $(calc "$t1 - $t0" 2)s = $kbps kbit/s, ${ratio}x the limit, $verdict; load $(load)" |
      tee -a "$OUT"
  done
  exit 0
fi

# ---------------------------------------------------------------- the run
echo "KorvelProxy whole-path tunnel benchmark ($([ "$QUICK" ] && echo quick || echo full))" | tee "$OUT"
echo "load at start: $(load); $(nproc) cores; $PAIRS pairs; relay loops $RELAY_LOOPS (0: one per core)" | tee -a "$OUT"
started=$(now)
LOAD_SAMPLES=()
sample_load() { LOAD_SAMPLES+=("$(cut -d' ' -f1 /proc/loadavg)"); }

# Turns: in each pair the korvel paths (A) run before ssh -D (B); the direct
# figure opens the pair.
turns() {  # turns FUNCTION
  local i
  for ((i = 1; i <= PAIRS; i++)); do
    [ "$1" = hold ] || "$1" direct
    "$1" kc
    "$1" ks
    "$1" ssh
    sample_load
    echo "  $1 pair $i/$PAIRS done ($(calc "$(now) - $started" 0)s)" >&2
  done
}
ONLY=${ONLY:-hold bulk parallel sequence ttfb wan}
for what in $ONLY; do
  case $what in
    hold) turns hold; start_korvel; start_ssh ;;
    ttfb | wan)
      # Only these figures cross the link; the others keep the direct path.
      [ "$what" = ttfb ] || [ -f "$T/upload.bin" ] || head -c $((WAN_MIB * 1048576)) /dev/urandom >"$T/upload.bin"
      for CUR_RTT in "${RTTS[@]}"; do
        start_links "$CUR_RTT"; start_korvel link; start_ssh link
        turns "$what"
        stop_links
      done
      start_korvel; start_ssh
      ;;
    bulk | parallel | sequence) turns "$what" ;;
    *) die "ONLY: unknown measurement $what" ;;
  esac
done

openssl_speed() {
  openssl speed -seconds "$SPEED_SECONDS" -bytes 16384 -evp "$1" 2>/dev/null |
    awk -v alg="$1" 'tolower($1) ~ alg || tolower($0) ~ tolower(alg) { v = $NF } END { sub("k", "", v); printf "%.0f", v * 1000 / 1048576 }'
}
AES128=$(openssl_speed aes-128-gcm)
AES256=$(openssl_speed aes-256-gcm)
CHACHA=$(openssl_speed chacha20-poly1305)
finished=$(now)
sample_load

# ---------------------------------------------------------------- the report
ratio() { calc "$1 / $2" 2; }
verdict() {  # a figure that was not measured is nan: no verdict then
  if [[ $1 == *nan* ]]; then echo "not measured"; elif awk "BEGIN { exit !($1) }" 2>/dev/null; then echo "meets"; else echo "MISSES"; fi
}
{
  echo
  echo "sizes: bulk ${BULK_MIB} MiB; ${PAR_STREAMS} x ${PAR_MIB} MiB parallel; ${SEQ_N} sequential requests (at most ${SEQ_BUDGET}s a run); ${HOLD_N} idle tunnels;" \
    "${TTFB_N} new connections and ${WAN_MIB} MiB each way over round trips of ${RTTS[*]} ms (the link holds ${LINK_HOLD_MIB} MiB a direction)"
  echo "relay TLS: ${TLS_CIPHER:-?}; ssh cipher: ${SSH_CIPHER_USED:-?}"
  echo "load average (1 min) after each pair: ${LOAD_SAMPLES[*]}; wall $(calc "$finished - $started" 0)s"
  [ ! -s "$T/r/hold.failures" ] || { echo "idle tunnels that failed to open:"; cat "$T/r/hold.failures"; }
  echo
  printf '%-44s %10s %10s %10s %10s %8s %8s\n' "median of $PAIRS" direct "k CONNECT" "k SOCKS5" "ssh -D" "kc/ssh" "ks/ssh"
  row() {  # row LABEL METRIC
    local d kc ks s
    d=$(median "$2.direct"); kc=$(median "$2.kc"); ks=$(median "$2.ks"); s=$(median "$2.ssh")
    printf '%-44s %10s %10s %10s %10s %8s %8s\n' "$1" "$d" "$kc" "$ks" "$s" "$(ratio "$kc" "$s")" "$(ratio "$ks" "$s")"
  }
  row "1 stream, MiB/s" bulk
  row "$PAR_STREAMS streams aggregate, MiB/s" par
  row "sequential connections per second" seqrate
  row "sequential requests done (of $SEQ_N, ${SEQ_BUDGET}s budget)" seqdone
  row "per-request time, ms (median request)" seqlat
  d=$(median seqlat.direct)
  printf '%-44s %10s %10s %10s %10s %8s %8s\n' "added latency per connection, ms" "-" \
    "$(calc "$(median seqlat.kc) - $d" 3)" "$(calc "$(median seqlat.ks) - $d" 3)" "$(calc "$(median seqlat.ssh) - $d" 3)" \
    "$(ratio "$(median seqlat.kc) - $d" "$(median seqlat.ssh) - $d")" "$(ratio "$(median seqlat.ks) - $d" "$(median seqlat.ssh) - $d")"
  echo
  echo "time to first byte of a new connection, over a round trip between client and relay (ssh and sshd);"
  echo "median of $TTFB_N connections, each a 100-byte request; link only = curl over the link to the origin"
  printf '%-44s %10s %10s %10s %10s %8s %8s\n' "median of $PAIRS" "link only" "k CONNECT" "k SOCKS5" "ssh -D" "kc/ssh" "ks/ssh"
  for r in "${RTTS[@]}"; do
    row "time to first byte at $r ms, ms" "ttfb.$r"
    printf '%-44s %10s %10s %10s %10s\n' "  round trips (TTFB / RTT)" "$(calc "$(median ttfb.$r.direct) / $r" 1)" \
      "$(calc "$(median ttfb.$r.kc) / $r" 1)" "$(calc "$(median ttfb.$r.ks) / $r" 1)" "$(calc "$(median ttfb.$r.ssh) / $r" 1)"
  done
  echo
  echo "one transfer of $WAN_MIB MiB over a round trip between client and relay (ssh and sshd), MiB/s from the"
  echo "request's first byte (one round trip included); ceiling = 16 x 64 KiB per round trip; link only = curl over the link"
  printf '%-44s %10s %10s %10s %10s %10s %8s %8s\n' "median of $PAIRS" "link only" ceiling "k CONNECT" "k SOCKS5" "ssh -D" \
    "kc/ceil" "ks/ceil"
  for way in down up; do
    for r in "${RTTS[@]}"; do
      c=$(calc "$WINDOW_MIB * 1000 / $r" 1)
      kc=$(median "w$way.$r.kc"); ks=$(median "w$way.$r.ks")
      printf '%-44s %10s %10s %10s %10s %10s %8s %8s\n' "$([ $way = down ] && echo download || echo upload) at $r ms" \
        "$(median "w$way.$r.direct")" "$c" "$kc" "$ks" "$(median "w$way.$r.ssh")" "$(ratio "$kc" "$c")" "$(ratio "$ks" "$c")"
    done
  done
  echo
  printf '%-44s %10s %10s %10s %10s\n' "memory with $HOLD_N idle tunnels" "k CONNECT" "k SOCKS5" "ssh -D" ""
  printf '%-44s %10s %10s %10s\n' "korvel-client / ssh: KiB per tunnel" "$(median rssper.kc.0)" "$(median rssper.ks.0)" "$(median rssper.ssh.0)"
  printf '%-44s %10s %10s %10s\n' "korvel-agent / sshd: KiB per stream" "$(median rssper.kc.1)" "$(median rssper.ks.1)" "$(median rssper.ssh.1)"
  printf '%-44s %10s %10s %10s\n' "korvel-client / ssh: RSS KiB in all" "$(median rss.kc.0)" "$(median rss.ks.0)" "$(median rss.ssh.0)"
  printf '%-44s %10s %10s %10s\n' "korvel-agent / sshd: RSS KiB in all" "$(median rss.kc.1)" "$(median rss.ks.1)" "$(median rss.ssh.1)"
  echo
  printf '%-44s %10s %10s %10s\n' "CPU seconds per GiB" "k CONNECT" "k SOCKS5" "ssh -D"
  for m in cpu1 cpuN; do
    [ $m = cpu1 ] && what="1 stream" || what="$PAR_STREAMS streams"
    printf '%-44s %10s %10s %10s\n' "korvel-client / ssh ($what)" "$(median $m.kc.0)" "$(median $m.ks.0)" "$(median $m.ssh.0)"
    printf '%-44s %10s %10s %10s\n' "korvel-agent / sshd ($what)" "$(median $m.kc.1)" "$(median $m.ks.1)" "$(median $m.ssh.1)"
    printf '%-44s %10s %10s %10s\n' "korvel-devrelay ($what)" "$(median $m.kc.2)" "$(median $m.ks.2)" "-"
    printf '%-44s %10s %10s %10s\n' "korvel-devrelay, busiest thread ($what)" "$(median $m.kc.relaythread)" \
      "$(median $m.ks.relaythread)" "-"
  done
  echo
  echo "crypto ceiling, openssl speed -evp, 16 KiB blocks, one core: aes-128-gcm $AES128 MiB/s;" \
    "aes-256-gcm $AES256 MiB/s; chacha20-poly1305 $CHACHA MiB/s"
  echo
  echo "targets:"
  b=$(ratio "$(median bulk.kc)" "$(median bulk.ssh)"); bs=$(ratio "$(median bulk.ks)" "$(median bulk.ssh)")
  echo "  1 stream >= 1.2x ssh -D: CONNECT ${b}x $(verdict "$b >= 1.2"), SOCKS5 ${bs}x $(verdict "$bs >= 1.2")"
  p=$(ratio "$(median par.kc)" "$(median par.ssh)"); ps=$(ratio "$(median par.ks)" "$(median par.ssh)")
  echo "  $PAR_STREAMS streams >= 1.5x ssh -D: CONNECT ${p}x $(verdict "$p >= 1.5"), SOCKS5 ${ps}x $(verdict "$ps >= 1.5")"
  s=$(ratio "$(median seqrate.kc)" "$(median seqrate.ssh)"); ss=$(ratio "$(median seqrate.ks)" "$(median seqrate.ssh)")
  echo "  set-up rate >= 1.5x ssh -D: CONNECT ${s}x $(verdict "$s >= 1.5"), SOCKS5 ${ss}x $(verdict "$ss >= 1.5")"
  for v in kc ks; do
    c=$(ratio "$(median cpu1.$v.0)" "$(median cpu1.ssh.0)"); a=$(ratio "$(median cpu1.$v.1)" "$(median cpu1.ssh.1)")
    r=$(median cpu1.$v.2); rc=$(median cpu1.$v.0)
    echo "  CPU per GiB, 1 stream, $([ $v = kc ] && echo CONNECT || echo SOCKS5): client ${c}x ssh <= 0.5 $(verdict "$c <= 0.5");" \
      "agent ${a}x sshd <= 0.5 $(verdict "$a <= 0.5"); relay ${r} <= client ${rc} $(verdict "$r <= $rc")"
  done
  for v in kc ks; do
    # The limit of the path at N streams: the busiest thread, by CPU per GiB
    # (client and agent run on one thread; the relay may run several).
    if [ "$(median cpuN.$v.relaythread)" = nan ]; then
      busiest=nan check=nan
    else
      busiest=$(printf '%s client\n%s agent\n%s relay\n' "$(median cpuN.$v.0)" "$(median cpuN.$v.1)" \
        "$(median cpuN.$v.relaythread)" | sort -gr | head -1 | cut -d' ' -f2)
      check="\"$busiest\" != \"relay\""
    fi
    echo "  $PAR_STREAMS streams, $([ $v = kc ] && echo CONNECT || echo SOCKS5): busiest thread in $busiest," \
      "relay not the busiest $(verdict "$check")"
  done
  for r in "${RTTS[@]}"; do
    tc=$(calc "$(median ttfb.$r.kc) / $r" 2); ts=$(calc "$(median ttfb.$r.ks) / $r" 2)
    echo "  time to first byte at $r ms <= 2.2 round trips: CONNECT ${tc} $(verdict "$tc <= 2.2"), SOCKS5 ${ts} $(verdict "$ts <= 2.2")"
  done
  for way in down up; do
    for r in "${RTTS[@]}"; do
      c=$(calc "$WINDOW_MIB * 1000 / $r" 1)
      kc=$(ratio "$(median "w$way.$r.kc")" "$c"); ks=$(ratio "$(median "w$way.$r.ks")" "$c")
      echo "  $([ $way = down ] && echo download || echo upload) at $r ms >= 0.95x the ceiling ($c MiB/s):" \
        "CONNECT ${kc}x $(verdict "$kc >= 0.95"), SOCKS5 ${ks}x $(verdict "$ks >= 0.95")"
    done
  done
  for v in kc ks; do
    c=$(median rssper.$v.0); a=$(median rssper.$v.1)
    echo "  $([ $v = kc ] && echo CONNECT || echo SOCKS5): client ${c} KiB/tunnel <= 64 $(verdict "$c <= 64");" \
      "agent ${a} KiB/stream <= 96 $(verdict "$a <= 96")"
  done
} | tee -a "$OUT"
echo "raw figures: $T/r (KEEP=1 keeps them); report: $OUT" >&2
