#!/bin/sh
# The build-settings rule: a build that names a CA file or an update key must
# name every setting, or configuration stops. Rows run the check in script
# mode; two full configurations show it wired into the project.
#   release_settings_test.sh CMAKE SOURCE_DIR
set -u
cmake=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
printf 'test CA\n' > "$tmp/ca.pem"
failures=0
release="-DKORVELPROXY_CA_FILE=$tmp/ca.pem -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ==
 -DKORVELPROXY_RELAY_HOST=relay.example.org -DKORVELPROXY_GEO_HOST=https://geo.example.org
 -DKORVELPROXY_EXIT_IP_URL=https://ip.example.org/ -DKORVELPROXY_WEB_HOST=https://www.example.org"

# expect: "development", "release" or the text the failure must name.
row() {
  expect=$1
  shift
  out=$("$cmake" -DKORVEL_SOURCE_DIR="$source" "$@" -P "$source/apps/korvelproxy_app/tests/runtime/release_settings_check.cmake" 2>&1)
  status=$?
  case $expect in
    development) want="development relay: true"; want_status=0 ;;
    release) want="development relay: false"; want_status=0 ;;
    *) want=$expect; want_status=1 ;;
  esac
  flat=$(printf '%s' "$out" | tr -s ' \n' '  ')
  if [ "$status" -ne "$want_status" ] || ! printf '%s' "$flat" | grep -qF -- "$want"; then
    echo "FAIL: $* -> status $status, wanted $want_status and \"$want\":"
    echo "$out"
    failures=$((failures + 1))
  fi
}

row development
row development -DKORVELPROXY_RELAY_HOST=relay.lan -DKORVELPROXY_EXIT_IP_URL=https://relay.lan:58481/
# shellcheck disable=SC2086
row release $release
row "Missing: KORVELPROXY_UPDATE_PUBLIC_KEY, KORVELPROXY_RELAY_HOST (still the development relay's)" \
  -DKORVELPROXY_CA_FILE="$tmp/ca.pem"
row "Missing: KORVELPROXY_CA_FILE, KORVELPROXY_RELAY_HOST" -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ==
row "Missing: KORVELPROXY_EXIT_IP_URL (still the development relay's)." \
  -DKORVELPROXY_CA_FILE="$tmp/ca.pem" -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ== \
  -DKORVELPROXY_RELAY_HOST=relay.example.org -DKORVELPROXY_GEO_HOST=https://geo.example.org \
  -DKORVELPROXY_WEB_HOST=https://www.example.org
row "KORVELPROXY_WEB_HOST (still the development relay's)" \
  -DKORVELPROXY_CA_FILE="$tmp/ca.pem" -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ== \
  -DKORVELPROXY_RELAY_HOST=relay.example.org -DKORVELPROXY_GEO_HOST=https://geo.example.org \
  -DKORVELPROXY_EXIT_IP_URL=https://ip.example.org/ -DKORVELPROXY_WEB_HOST=
for geo in http://geo.example.org HTTP://geo.example.org geo.example.org https://; do
  row "KORVELPROXY_GEO_HOST ($geo) must start with https://." \
    -DKORVELPROXY_CA_FILE="$tmp/ca.pem" -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ== \
    -DKORVELPROXY_RELAY_HOST=relay.example.org -DKORVELPROXY_GEO_HOST="$geo" \
    -DKORVELPROXY_EXIT_IP_URL=https://ip.example.org/ -DKORVELPROXY_WEB_HOST=https://www.example.org
done
row "KORVELPROXY_CA_FILE ($tmp/missing.pem does not exist)" \
  -DKORVELPROXY_CA_FILE="$tmp/missing.pem" -DKORVELPROXY_UPDATE_PUBLIC_KEY=cmVsZWFzZQ== \
  -DKORVELPROXY_RELAY_HOST=relay.example.org -DKORVELPROXY_GEO_HOST=https://geo.example.org \
  -DKORVELPROXY_EXIT_IP_URL=https://ip.example.org/ -DKORVELPROXY_WEB_HOST=https://www.example.org

# The project itself: half a release stops before anything is generated; a
# whole one configures and builds the app as a release build.
if "$cmake" -S "$source" -B "$tmp/half" -DKORVELPROXY_CA_FILE="$tmp/ca.pem" > "$tmp/half.log" 2>&1; then
  echo "FAIL: a release build with only a CA file configured"
  failures=$((failures + 1))
elif ! grep -q "must set all of its build settings" "$tmp/half.log" || [ -e "$tmp/half/build.ninja" ] ||
     [ -e "$tmp/half/Makefile" ] || [ -d "$tmp/half/devrelay-state" ]; then
  echo "FAIL: half a release build stopped, but not by the settings check (or too late):"
  cat "$tmp/half.log"
  failures=$((failures + 1))
fi
# shellcheck disable=SC2086
if ! "$cmake" -S "$source" -B "$tmp/whole" $release > "$tmp/whole.log" 2>&1; then
  echo "FAIL: a whole release build did not configure:"
  cat "$tmp/whole.log"
  failures=$((failures + 1))
elif ! grep -q "kDevelopmentRelay = false" "$tmp/whole/apps/korvelproxy_app/generated/build_settings.h" ||
     [ -d "$tmp/whole/devrelay-state" ] || ! cmp -s "$tmp/ca.pem" "$tmp/whole/bundle/ca.pem"; then
  echo "FAIL: the whole release build still uses development keys"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all rows passed"
exit "$failures"
