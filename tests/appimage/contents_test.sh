#!/usr/bin/env bash
# The built application image as a user downloads it: its name, its layout
# (runtime, magic, file system), and what it unpacks to: the bundle with
# AppRun, the desktop entry and the icon at the root, our own libraries and
# data only, everything else taken from the system.
#
#   contents_test.sh IMAGE VERSION
set -euo pipefail

IMAGE=$(realpath "$1") VERSION=$2
ID=io.korvelproxy.KorvelProxy
status=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1" >&2; status=1; }

[ "$(basename "$IMAGE")" = "KorvelProxy-$VERSION-$(uname -m).AppImage" ] && ok "named after version and machine" ||
  bad "named $(basename "$IMAGE")"
[ -x "$IMAGE" ] && ok "executable" || bad "not executable"
[ "$(head -c 4 "$IMAGE" | od -An -c | tr -d ' ')" = '177ELF' ] && ok "an ELF program" || bad "not an ELF file"
[ "$(head -c 11 "$IMAGE" | tail -c 3 | od -An -tx1 | tr -d ' ')" = 414902 ] && ok "type-2 magic at offset 8" ||
  bad "no type-2 magic at offset 8"

T=$(mktemp -d /tmp/korvel-appimage-contents-XXXXXX)
trap 'rm -rf "$T"' EXIT
# Unpacking needs no FUSE: this runs anywhere.
(cd "$T" && "$IMAGE" --appimage-extract >/dev/null) || { echo "FAIL: --appimage-extract failed" >&2; exit 1; }
R=$T/squashfs-root

for f in AppRun korvelproxy korvel-client korvel-agent; do
  [ -x "$R/$f" ] || bad "$f is missing or not executable"
done
for f in ca.pem lib/libkorvelproxy_app.so data/korvelproxy.png data/assets/ca.pem data/assets/terms-of-use.txt \
  data/assets/flags/fr.png data/locale/de/LC_MESSAGES/korvelproxy.mo data/fonts/Quicksand-Regular.ttf "$ID.desktop" \
  "$ID.png"; do
  [ -s "$R/$f" ] || bad "$f is missing"
done
[ "$status" = 0 ] && ok "the bundle, AppRun, the entry and the icon are there"
cmp -s "$R/$ID.png" "$R/data/korvelproxy.png" && [ "$(readlink "$R/.DirIcon")" = "$ID.png" ] &&
  ok "the root icon is the app's icon, .DirIcon leads to it" || bad "root icon or .DirIcon"
grep -qx "Exec=korvelproxy" "$R/$ID.desktop" && grep -qx "Icon=$ID" "$R/$ID.desktop" &&
  grep -qx "StartupWMClass=$ID" "$R/$ID.desktop" && ok "the root desktop entry names the program and the icon" ||
  bad "desktop entry: $(cat "$R/$ID.desktop")"

# Left out: the development relay, the tests' pseudo-locale, debug data.
leftovers=$(cd "$R" && find . \( -name 'korvel-devrelay' -o -path './data/locale/en_XA' -o -name '*.a' -o -name '*_test' \) -print)
[ -z "$leftovers" ] && ok "nothing of the build or the tests" || bad "in the image: $leftovers"
for f in korvelproxy korvel-client korvel-agent lib/libkorvelproxy_app.so; do
  # Whole outputs first: with pipefail, grep -q ending early fails the pipe.
  if grep -q "not stripped" <<<"$(file "$R/$f")"; then bad "$f is not stripped"; fi
done

# Libraries: ours only; GTK, GLib, libsoup and the rest come from the system.
libs=$(cd "$R" && find . \( -name '*.so' -o -name '*.so.*' \) -print)
[ "$libs" = ./lib/libkorvelproxy_app.so ] && ok "the only library inside is the app's own" || bad "libraries: $libs"
for f in korvelproxy korvel-client korvel-agent lib/libkorvelproxy_app.so; do
  out=$(ldd "$R/$f")
  if grep -q "not found" <<<"$out"; then bad "$f needs what this system lacks: $(grep 'not found' <<<"$out")"; fi
  if grep -q "=> $T" <<<"$out"; then bad "$f loads a library from the image"; fi
done
app_libs=$(ldd "$R/lib/libkorvelproxy_app.so")
for lib in libgtk-3.so.0 libglib-2.0.so.0 libsoup-3.0.so.0; do
  grep -qE "$lib => /(usr/)?lib" <<<"$app_libs" || bad "the app does not take $lib from the system"
done
[ "$status" = 0 ] && ok "GTK, GLib and libsoup are the system's"

# The tunnel programs run as unpacked.
for f in korvel-client korvel-agent; do
  "$R/$f" -h >/dev/null 2>&1 && ok "$f -h runs from the image's files" || bad "$f -h failed"
done
exit "$status"
