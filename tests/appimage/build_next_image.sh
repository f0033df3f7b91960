#!/usr/bin/env bash
# Builds the application image of a newer version from the same sources, in a
# build folder of its own, with the main build's development relay keys: the
# newer image must trust the same relay and be signed by the same key as the
# image it replaces. The folder sits beside the main build folder, at the same
# depth, so the compiler cache serves what the main build compiled.
#
#   build_next_image.sh SOURCE_DIR MAIN_BUILD_DIR NEXT_BUILD_DIR VERSION
set -euo pipefail
SRC=$1 MAIN=$2 NEXT=$3 VERSION=$4

mkdir -p "$NEXT/devrelay-state"
chmod 700 "$NEXT/devrelay-state"
for f in ca.pem ca-key.pem update-signing-key.pem; do
  cp -p "$MAIN/devrelay-state/$f" "$NEXT/devrelay-state/$f"
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$MAIN/CMakeCache.txt")
log=$NEXT/next-image-build.log
started=$SECONDS
if ! { cmake -S "$SRC" -B "$NEXT" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" \
  -DKORVELPROXY_VERSION="$VERSION" &&
  cmake --build "$NEXT" --target korvel_appimage -j"${KORVEL_NEXT_IMAGE_JOBS:-4}"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "FAIL: the image of version $VERSION did not build (log: $log)" >&2
  exit 1
fi
image=$NEXT/KorvelProxy-$VERSION-$(uname -m).AppImage
[ -x "$image" ] || { echo "FAIL: $image is missing" >&2; exit 1; }
echo "built $image in $((SECONDS - started)) s"
