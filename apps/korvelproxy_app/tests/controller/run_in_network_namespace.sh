#!/usr/bin/env bash
# Runs a test binary in a private network namespace of its own (with a user
# namespace when not root), so that it may add interfaces and routes that
# nothing else on the machine sees.
#
#   run_in_network_namespace.sh TEST_BINARY [gtest arguments]
set -euo pipefail

if [ -z "${KORVEL_NETWORK_NS:-}" ]; then
  export KORVEL_NETWORK_NS=1
  ns=(unshare --net)
  if [ "$(id -u)" != 0 ]; then ns=(unshare --user --map-root-user --net); fi
  if ! "${ns[@]}" true; then
    echo "FAIL: cannot create a private network namespace (${ns[*]})" >&2
    exit 1
  fi
  exec "${ns[@]}" -- "$0" "$@"
fi

ip link set lo up
# No system bus in here: GIO's monitor follows the kernel's tables itself.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/korvel-no-system-bus
exec "$@"
