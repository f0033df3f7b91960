# Shared by the end-to-end scripts (sourced): the private network
# namespace, a work directory whose logs are shown when a check fails, and
# waiting for log lines. A script calls enter_netns "$@" first, then
# start_workdir NAME; programs it starts go into PID[name].

# Runs the calling script again inside a private network namespace.
enter_netns() {
  [ -n "${KORVEL_E2E_NETNS:-}" ] && return 0
  export KORVEL_E2E_NETNS=1
  local ns
  if [ "$(id -u)" = 0 ]; then ns=(unshare --net); else ns=(unshare --user --map-root-user --net); fi
  if ! "${ns[@]}" true; then
    echo "FAIL: cannot create a private network namespace (${ns[*]})" >&2
    exit 1
  fi
  exec "${ns[@]}" -- "$0" "$@"
}

# An nftables table with an accepting output chain for the script's rules.
start_nft() {
  if ! command -v nft >/dev/null || ! nft add table inet korvel 2>/dev/null; then
    echo "FAIL: nft cannot run here (install nftables with scripts/install-deps)" >&2
    exit 1
  fi
  nft add chain inet korvel out '{ type filter hook output priority 0; policy accept; }'
}

declare -A PID
failed=0

start_workdir() {  # start_workdir NAME: T, removed on exit with what was started
  T=$(mktemp -d "/tmp/korvel-$1-XXXXXX")
  trap cleanup EXIT
}

cleanup() {
  if [ "$failed" != 0 ]; then
    for log in "$T"/*.log; do
      echo "----- $(basename "$log") (last 30 lines)" >&2
      tail -n 30 "$log" >&2
    done
  fi
  exec 2>/dev/null  # no job-control notices for what we kill
  for name in "${!PID[@]}"; do kill -9 "${PID[$name]}" || true; done
  wait || true
  rm -rf "$T"
}

fail() {
  echo "FAIL: $*" >&2
  failed=1
  exit 1
}
pass() { echo "ok: $*"; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# wait_for LOG TEXT [SECONDS] [COUNT]: until TEXT appears COUNT times in LOG.
wait_for() {
  local log=$1 text=$2 limit=${3:-15} n=${4:-1} i
  for ((i = 0; i < limit * 10; i++)); do
    if [ "$(count "$log" "$text")" -ge "$n" ]; then return 0; fi
    sleep 0.1
  done
  fail "no \"$text\" in $(basename "$log") within ${limit}s"
}
