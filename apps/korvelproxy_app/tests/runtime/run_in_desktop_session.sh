#!/bin/sh
# Runs a test binary in a private D-Bus session (so that gsettings writes to a
# private dconf database) under throwaway XDG folders.
set -eu
test_binary=$1
shift
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT INT TERM
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GSETTINGS_BACKEND
export GSETTINGS_BACKEND=dconf KORVEL_DESKTOP_SESSION=1
status=0
dbus-run-session -- "$test_binary" "$@" || status=$?
exit "$status"
