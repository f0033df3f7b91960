#!/usr/bin/env bash
# The Debian package as a user gets it: built with cpack from the build
# directory, unpacked with dpkg -x into a throwaway root, and the unpacked
# korvelproxy started on a private X server until its window shows.
#
#   run_package_test.sh BUILD_DIR [DEB]     (DEB: use that package instead)
#
# Runs in private network and PID namespaces: the app reaches nothing but
# loopback, and nothing it starts outlives the test.
set -euo pipefail

BUILD=$(realpath "$1")
DEB=${2:-}
TITLE="KorvelProxy VPN"

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${KORVEL_PACKAGE_NS:-}" ]; then
  export KORVEL_PACKAGE_NS=1
  ns=(unshare --net --pid --fork --mount-proc --kill-child)
  if [ "$(id -u)" != 0 ]; then ns+=(--user --map-root-user); fi
  "${ns[@]}" true || fail "cannot create private namespaces (${ns[*]})"
  exec "${ns[@]}" -- "$0" "$@"
fi
ip link set lo up

T=$(mktemp -d /tmp/korvel-package-XXXXXX)
declare -a PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

if [ -z "$DEB" ]; then
  cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$T/cpack" >"$T/cpack.log" 2>&1 ||
    { tail -n 30 "$T/cpack.log" >&2; fail "cpack did not build the package"; }
  DEB=$(ls "$T"/cpack/*.deb)
fi
echo "package: $(basename "$DEB"), $(stat -c %s "$DEB") bytes"

# Dependencies: what dpkg-shlibdeps read from the programs and the app
# library, and what is only loaded at run time.
depends=$(dpkg-deb -f "$DEB" Depends)
echo "depends: $depends"
for p in libc6 libgtk-3-0 libglib2.0-0 libsoup-3.0-0 libsecret-1-0 libssl3 libgtkmm-3.0-1v5 \
  glib-networking libayatana-appindicator3-1; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
# Each one a real package: this machine has them all (scripts/install-deps),
# so a misspelt name shows up here rather than on a user's machine.
for p in $(sed 's/([^)]*)//g; s/,/ /g' <<<"$depends"); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    fail "Depends names $p, which is not an installed package here"
done
listing=$(dpkg-deb -c "$DEB")
if grep -q devrelay <<<"$listing"; then fail "the development relay is in the package"; fi
if grep -qE '\.(a|h|o)$|gtest|_test$' <<<"$listing"; then fail "build or test files in the package"; fi

ROOT=$T/root
dpkg -x "$DEB" "$ROOT"
APP=$ROOT/usr/lib/korvelproxy
[ -L "$ROOT/usr/bin/korvelproxy" ] || fail "usr/bin/korvelproxy is not a symlink"
[ "$(realpath "$ROOT/usr/bin/korvelproxy")" = "$APP/korvelproxy" ] ||
  fail "usr/bin/korvelproxy leads to $(realpath "$ROOT/usr/bin/korvelproxy")"
# Everything the shell and the app library look up beside the program.
for f in korvelproxy korvel-client korvel-agent; do
  [ -x "$APP/$f" ] || fail "$APP/$f is missing or not executable"
  if file "$APP/$f" | grep -q "not stripped"; then fail "$f is not stripped"; fi
done
for f in ca.pem lib/libkorvelproxy_app.so data/korvelproxy.png data/korvelproxy-connected.png \
  data/assets/terms-of-use.txt data/assets/theme.css data/assets/logo_dark.png data/assets/ca.pem \
  data/assets/flags/de.png data/fonts/Quicksand-Regular.ttf; do
  [ -s "$APP/$f" ] || fail "$APP/$f is missing"
done
# The tunnel programs run from there with what the package declares.
for f in korvel-client korvel-agent; do
  "$APP/$f" -h >/dev/null 2>&1 || fail "$f -h failed"
done

# Desktop integration: the entry starts the program on PATH and names the
# installed icon; the metainfo names the entry.
ID=io.korvelproxy.KorvelProxy
DESKTOP=$ROOT/usr/share/applications/$ID.desktop
METAINFO=$ROOT/usr/share/metainfo/$ID.metainfo.xml
[ -f "$DESKTOP" ] || fail "no desktop entry"
grep -qx "Exec=korvelproxy" "$DESKTOP" || fail "the desktop entry does not start korvelproxy"
grep -qx "Icon=$ID" "$DESKTOP" || fail "the desktop entry names another icon"
[ -f "$ROOT/usr/share/icons/hicolor/256x256/apps/$ID.png" ] || fail "no icon in the hicolor theme"
file "$ROOT/usr/share/icons/hicolor/256x256/apps/$ID.png" | grep -q "256 x 256" || fail "the icon is not 256x256"
grep -q "<launchable type=\"desktop-id\">$ID.desktop</launchable>" "$METAINFO" || fail "metainfo lacks the launchable"
grep -q "<release version=\"$(dpkg-deb -f "$DEB" Version)\"" "$METAINFO" || fail "metainfo release is not the package version"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$METAINFO" >"$T/appstream.log" 2>&1 ||
    { cat "$T/appstream.log" >&2; fail "the metainfo is not valid"; }
fi

# Start the unpacked program with a fresh profile on a private X server and
# session bus, until its window shows.
# X sockets in a folder of our own: an X server outside this PID namespace
# looks dead to ours (its pid is not visible here), so ours may take over its
# display number, and the other server's exit would then remove our socket.
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# -noreset: the window polls below connect and leave; without it the server
# resets each time the last client leaves, and the app, connecting during a
# reset, fails with "cannot open display".
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$T/display" 2>"$T/xvfb.log" &
PIDS+=($!)
xvfb=$!
for ((i = 0; i < 100; i++)); do
  [ -s "$T/display" ] && break
  sleep 0.1
done
[ -s "$T/display" ] || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
export DISPLAY=":$(tr -d '\n' <"$T/display")" GDK_BACKEND=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY
P=$T/profile
mkdir -p "$P/home" "$P/config" "$P/data" "$P/cache" "$P/run"
chmod 700 "$P/run"
# From a folder with nothing of the build around it: the program must find
# its parts beside itself.
cd "$P/home"
HOME=$P/home XDG_CONFIG_HOME=$P/config XDG_DATA_HOME=$P/data XDG_CACHE_HOME=$P/cache XDG_RUNTIME_DIR=$P/run \
  PATH=$ROOT/usr/bin:/usr/bin:/bin \
  setsid dbus-run-session -- korvelproxy >"$T/app.log" 2>&1 &
PIDS+=($!)
session=$!

# What the X server said, alive or not, beside the app's own log.
app_failed() {
  cat "$T/app.log" >&2
  kill -0 "$xvfb" 2>/dev/null && echo "Xvfb is running" >&2 || echo "Xvfb has ended" >&2
  cat "$T/xvfb.log" >&2
  fail "$1"
}
window=""
for ((i = 0; i < 300; i++)); do
  window=$(xdotool search --name "^$TITLE\$" 2>/dev/null | head -1) && [ -n "$window" ] && break
  kill -0 "$session" 2>/dev/null || app_failed "korvelproxy ended before its window showed"
  sleep 0.1
done
[ -n "$window" ] || app_failed "no \"$TITLE\" window within 30 s"
echo "window $window: $(xwininfo -id "$window" | grep -E 'Width|Height' | tr -s ' ' | tr '\n' ' ')"

# It is the unpacked program with the unpacked app library, still running.
sleep 2
pid=$(pgrep -x korvelproxy | head -1) || fail "korvelproxy is gone after its window showed"
[ "$(readlink "/proc/$pid/exe")" = "$APP/korvelproxy" ] || fail "the running program is $(readlink "/proc/$pid/exe")"
grep -q " $APP/lib/libkorvelproxy_app.so$" "/proc/$pid/maps" || fail "the app library was not loaded from the package"
if grep -qiE "could not load asset|not found beside" "$T/app.log"; then
  cat "$T/app.log" >&2
  fail "the app missed some of its files"
fi

kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "korvelproxy did not stop on SIGTERM"
echo "PASS: the package installs into a throwaway root and its window shows"
