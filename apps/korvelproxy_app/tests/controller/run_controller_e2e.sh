#!/usr/bin/env bash
# Runs the controller's end-to-end test binary in private network and process
# namespaces, with the origin's TEST-NET address on lo (the agent refuses
# loopback destinations), inside a private D-Bus session with dconf. The
# process namespace keeps the runtime's clean-up of orphaned tunnel programs
# away from programs that other tests run at the same time. The binary runs
# from a FUSE mount of its folder (bindfs), as the app from its image.
#
#   run_controller_e2e.sh TEST_BINARY [gtest arguments]
set -euo pipefail

if [ -z "${KORVEL_CONTROLLER_E2E_NS:-}" ]; then
  export KORVEL_CONTROLLER_E2E_NS=1
  ns=(unshare --net --pid --fork --mount-proc)
  if [ "$(id -u)" != 0 ]; then ns=(unshare --user --map-root-user --net --pid --fork --mount-proc); fi
  if ! "${ns[@]}" true; then
    echo "FAIL: cannot create private namespaces (${ns[*]})" >&2
    exit 1
  fi
  exec "${ns[@]}" -- "$0" "$@"
fi

ip link set lo up
ip addr add 198.51.100.7/32 dev lo

# The binary runs from a FUSE mount of its folder with APPDIR naming the
# mount, as from a mounted application image; without FUSE as it is.
here=$(dirname "$0")
. "$here/../image_mount.sh"
binary=$1
shift
trap image_mount_stop EXIT
trap 'exit 130' INT TERM
unset APPDIR
status=0
if image_mount_start "$(dirname "$binary")"; then
  APPDIR=$image_mount "$here/../runtime/run_in_desktop_session.sh" "$image_mount/$(basename "$binary")" "$@" ||
    status=$?
else
  "$here/../runtime/run_in_desktop_session.sh" "$binary" "$@" || status=$?
fi
exit "$status"
