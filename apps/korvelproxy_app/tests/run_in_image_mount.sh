#!/bin/sh
# Runs a test binary from a FUSE mount of its folder, with APPDIR naming the
# mount, as an application image's runtime starts the app. Without FUSE or
# bindfs the binary runs as it is, without APPDIR, and its image cases skip
# themselves.
#
#   run_in_image_mount.sh TEST_BINARY [gtest arguments]
set -eu
binary=$1
shift
. "$(dirname "$0")/image_mount.sh"
trap image_mount_stop EXIT
trap 'exit 130' INT TERM
unset APPDIR
status=0
if image_mount_start "$(dirname "$binary")"; then
  APPDIR=$image_mount "$image_mount/$(basename "$binary")" "$@" || status=$?
else
  "$binary" "$@" || status=$?
fi
exit "$status"
