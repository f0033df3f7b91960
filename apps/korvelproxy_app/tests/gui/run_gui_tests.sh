#!/usr/bin/env bash
# GUI tests: the real korvelproxy shell with the real app library on a
# private X server, driven over AT-SPI from Python, against the development
# relay, inside a private network namespace with a TEST-NET origin.
#
#   run_gui_tests.sh BUNDLE_DIR RELAY_STATE_DIR SCREENSHOT_DIR [GROUP|SCRIPT.py...]
#
# Each group of gui_cases.py runs in its own private D-Bus session with a
# fresh profile. A Python script named instead runs the same way (the demo
# drives the window with korvel_gui's walk-through); it finds the bundle,
# relay state, screenshot folder, work folder and origin in KORVEL_GUI_*.
set -euo pipefail

BUNDLE=$1 RELAY_STATE=$2 SHOTS=$3
shift 3
GROUPS_TO_RUN=("$@")
((${#GROUPS_TO_RUN[@]})) || GROUPS_TO_RUN=(main banned datacenter usage style a11y)
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3  # Debian's: it has gi, pyatspi and dogtail
# The version the app reports (an update offer must be newer).
: "${KORVEL_GUI_APP_VERSION:=$(sed -n 's/^project(korvelproxy VERSION \([0-9.]*\).*/\1/p' "$HERE/../../../../CMakeLists.txt")}"
export KORVEL_GUI_APP_VERSION

if [ -z "${KORVEL_GUI_NETNS:-}" ]; then
  export KORVEL_GUI_NETNS=1
  # A private PID namespace too: whatever ends this script (a ctest time-out
  # included) ends every process it started.
  ns=(unshare --net --pid --fork --mount-proc --kill-child)
  if [ "$(id -u)" != 0 ]; then ns+=(--user --map-root-user); fi
  if ! "${ns[@]}" true; then
    echo "FAIL: cannot create a private network namespace (${ns[*]})" >&2
    exit 1
  fi
  exec "${ns[@]}" -- "$0" "$BUNDLE" "$RELAY_STATE" "$SHOTS" "${GROUPS_TO_RUN[@]}"
fi

for p in "$BUNDLE/korvelproxy" "$BUNDLE/korvel-devrelay" "$BUNDLE/korvel-client" "$BUNDLE/korvel-agent" \
  "$BUNDLE/lib/libkorvelproxy_app.so"; do
  [ -e "$p" ] || { echo "FAIL: $p is missing" >&2; exit 1; }
done
[ -f "$RELAY_STATE/ca.pem" ] || { echo "FAIL: no relay state in $RELAY_STATE" >&2; exit 1; }

ip link set lo up
ip addr add 198.51.100.7/32 dev lo  # the origin
ip addr add 203.0.113.21/32 dev lo  # exits of other devices reach the relay here
ip addr add 203.0.113.22/32 dev lo

T=$(mktemp -d /tmp/korvel-gui-XXXXXX)
declare -A PID
cleanup() {
  if [ -n "${KORVEL_GUI_KEEP:-}" ]; then echo "kept: $T" >&2; fi
  exec 2>/dev/null
  for name in "${!PID[@]}"; do kill "${PID[$name]}" || true; done
  wait || true
  if [ -z "${KORVEL_GUI_KEEP:-}" ]; then rm -rf "$T"; fi
}
trap cleanup EXIT

mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png

# The origin: one page with content of this run.
mkdir -p "$T/origin"
head -c 48 /dev/urandom | base64 >"$T/origin/page.txt"
"$PY" -m http.server 80 --bind 198.51.100.7 --directory "$T/origin" >"$T/origin.log" 2>&1 &
PID[origin]=$!
for ((i = 0; i < 100; i++)); do
  curl -sf -o /dev/null http://198.51.100.7/page.txt && break
  sleep 0.1
done

# One X server for all groups; it picks a free display itself.
# X sockets in a folder of our own: an X server outside this PID namespace
# looks dead to ours (its pid is not visible here), so ours may take over its
# display number, and the other server's exit would then remove our socket.
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# So each group's server (all :0 in their own namespaces) writes its
# compiled keymap to a folder of its own: two writing the same
# /var/lib/xkb/server-0.xkm at once made one of them fail to start.
mkdir -p /var/lib/xkb && mount -t tmpfs tmpfs /var/lib/xkb
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -wr 3>"$T/display" 2>"$T/xvfb.log" &
PID[xvfb]=$!
for ((i = 0; i < 100; i++)); do
  [ -s "$T/display" ] && break
  kill -0 "${PID[xvfb]}" 2>/dev/null || break
  sleep 0.1
done
[ -s "$T/display" ] || { echo "FAIL: Xvfb did not start: $(cat "$T/xvfb.log")" >&2; exit 1; }

# The session bus starts only the accessibility bus and dconf on demand: no
# Secret Service (the app falls back to a file), no keyring prompts.
mkdir -p "$T/dbus/services"
for svc in org.a11y.Bus ca.desrt.dconf; do
  ln -s "/usr/share/dbus-1/services/$svc.service" "$T/dbus/services/$svc.service"
done
cat >"$T/dbus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$T/dbus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$T/dbus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

export DISPLAY=":$(tr -d '\n' <"$T/display")" GDK_BACKEND=x11 GSETTINGS_BACKEND=dconf
# Never NO_AT_BRIDGE: the window must be on the accessibility bus.
# The window speaks English unless a group asks for a language.
unset LANGUAGE
unset NO_AT_BRIDGE WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS XAUTHORITY SESSION_MANAGER
export KORVEL_GUI_BUNDLE=$BUNDLE KORVEL_GUI_RELAY_STATE=$RELAY_STATE KORVEL_GUI_SCREENSHOTS=$SHOTS \
  KORVEL_GUI_ORIGIN_URL=http://198.51.100.7/page.txt KORVEL_GUI_ORIGIN_BODY=$T/origin/page.txt
export PYTHONPATH=$HERE PYTHONDONTWRITEBYTECODE=1

status=0
for group in "${GROUPS_TO_RUN[@]}"; do
  run=("$HERE/gui_cases.py" "$group")
  if [[ $group == *.py ]]; then
    run=("$(realpath "$group")")
    group=$(basename "$group" .py)
  fi
  P=$T/profile-$group
  mkdir -p "$P/home" "$P/config" "$P/data" "$P/cache" "$P/run" "$T/work"
  chmod 700 "$P/run"
  group_status=0
  HOME=$P/home XDG_CONFIG_HOME=$P/config XDG_DATA_HOME=$P/data XDG_CACHE_HOME=$P/cache XDG_RUNTIME_DIR=$P/run \
    KORVEL_GUI_WORK=$T/work \
    dbus-run-session --config-file="$T/dbus/session.conf" -- "$PY" "${run[@]}" \
    2>"$T/work/$group-session.log" || group_status=$?
  if [ "$group_status" != 0 ]; then
    status=1
    for log in "$T/work/$group-session.log" "$T/work/$group"/*.log; do
      [ -f "$log" ] || continue
      echo "----- $group: $(basename "$log") (last 25 lines)" >&2
      tail -n 25 "$log" >&2
    done
  fi
done
echo "screenshots: $SHOTS"
exit "$status"
