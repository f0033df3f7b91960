#!/bin/sh
# Runs a test binary in a private D-Bus session with a real gnome-keyring
# Secret Service and an unlocked login keyring, under throwaway XDG folders.
set -eu
test_binary=$1
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT INT TERM
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- sh -c '
  set -eu
  printf korvel-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "gnome-keyring did not come up" >&2; kill "$daemon" 2>/dev/null; exit 1; fi
    sleep 0.1
  done
  rc=0
  KORVEL_KEYRING_SESSION=1 "$1" || rc=$?
  kill "$daemon" 2>/dev/null || true
  exit "$rc"
' sh "$test_binary" || status=$?
exit "$status"
