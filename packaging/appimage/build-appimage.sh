#!/usr/bin/env bash
# Packs the bundle into KorvelProxy's application image: the bundle's
# programs, libraries and data with AppRun, the desktop entry and the icon at
# the root, as a SquashFS appended to our runtime.
#
#   build-appimage.sh BUNDLE_DIR RUNTIME DESKTOP_ENTRY OUTPUT
#   build-appimage.sh --pack APPDIR RUNTIME OUTPUT     (an AppDir made elsewhere)
#
# Repacks every time (about a second): the build refreshes the bundle's
# assets on every run, so their times say nothing.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ID=io.korvelproxy.KorvelProxy

fail() { echo "build-appimage: $*" >&2; exit 1; }
command -v mksquashfs >/dev/null || fail "mksquashfs is missing: install squashfs-tools (scripts/install-deps)"

# pack APPDIR RUNTIME OUTPUT WORK
pack() {
  local appdir=$1 runtime=$2 out=$3 work=$4
  [ -x "$appdir/AppRun" ] || fail "$appdir holds no AppRun"
  # The runtime finds the file system at the end of its section headers;
  # the type-2 magic at offset 8 names the layout.
  cp "$runtime" "$work/runtime"
  strip "$work/runtime"
  printf 'AI\002' | dd of="$work/runtime" bs=1 seek=8 conv=notrunc status=none
  local size offset
  size=$(stat -c %s "$work/runtime")
  offset=$("$work/runtime" --appimage-offset)
  [ "$offset" = "$size" ] || fail "the runtime's section headers end at $offset, not at its end ($size)"
  mksquashfs "$appdir" "$work/fs.squashfs" -noappend -all-root -no-xattrs -quiet -no-progress >/dev/null
  cat "$work/runtime" "$work/fs.squashfs" >"$work/image"
  chmod 755 "$work/image"
  # Renamed into place: an image running from the old file keeps it.
  mv -f "$work/image" "$out"
}

if [ "${1:-}" = --pack ]; then
  [ $# = 4 ] || fail "usage: $0 --pack APPDIR RUNTIME OUTPUT"
  WORK=$(mktemp -d "$4.work.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  pack "$2" "$3" "$4" "$WORK"
  exit 0
fi

[ $# = 4 ] || fail "usage: $0 BUNDLE_DIR RUNTIME DESKTOP_ENTRY OUTPUT"
BUNDLE=$1 RUNTIME=$2 DESKTOP=$3 OUT=$4
[ -x "$BUNDLE/korvelproxy" ] || fail "$BUNDLE holds no korvelproxy"
# Never shipped: the development relay and the pseudo-locale of the tests.
leave_out=(korvel-devrelay data/locale/en_XA)

WORK=$OUT.work
rm -rf "$WORK"
trap 'rm -rf "$WORK"' EXIT
APPDIR=$WORK/AppDir
mkdir -p "$APPDIR"
cp -a "$BUNDLE/." "$APPDIR/"
for f in "${leave_out[@]}"; do rm -rf "${APPDIR:?}/$f"; done
# Debug information stays in the build; the image carries the code.
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    strip --strip-unneeded "$f"
  fi
done < <(find "$APPDIR" -type f -print0)
install -m 755 "$HERE/AppRun" "$APPDIR/AppRun"
install -m 644 "$DESKTOP" "$APPDIR/$ID.desktop"
install -m 644 "$APPDIR/data/korvelproxy.png" "$APPDIR/$ID.png"
ln -s "$ID.png" "$APPDIR/.DirIcon"
# The manual page, where --appimage-extract leaves it for `man -l`.
install -D -m 644 "$(dirname "$DESKTOP")/korvelproxy.1" "$APPDIR/share/man/man1/korvelproxy.1"
pack "$APPDIR" "$RUNTIME" "$OUT" "$WORK"
echo "built $OUT ($(stat -c %s "$OUT") bytes)"
