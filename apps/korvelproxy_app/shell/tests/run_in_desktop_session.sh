#!/bin/sh
# Runs a test binary on a private X server and in a private D-Bus session,
# under throwaway XDG folders, so that GUI tests never touch a real desktop.
set -eu
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT INT TERM
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# -noreset: the tests connect and disconnect often; a server reset in between
# would refuse them. -wr: a white root shows where the window ends.
# No accessibility bus and no dconf: neither exists in the private session.
export KORVEL_DESKTOP_SESSION=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS

status=0
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset -wr" dbus-run-session -- "$@" || status=$?
exit "$status"
