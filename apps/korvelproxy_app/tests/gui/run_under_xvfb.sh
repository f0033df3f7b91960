#!/usr/bin/env bash
# Runs a program on a private Xvfb display (and a private session bus, for
# the accessibility bridge), then ends both.
set -uo pipefail
T=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$T/display" 2>"$T/xvfb.log" &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT INT TERM
for ((i = 0; i < 100; i++)); do
  [ -s "$T/display" ] && break
  sleep 0.1
done
[ -s "$T/display" ] || { echo "FAIL: Xvfb did not start: $(cat "$T/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(cat "$T/display")" GDK_BACKEND=x11
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
