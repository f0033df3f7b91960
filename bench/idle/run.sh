#!/usr/bin/env bash
# The desktop app's idle footprint: connected through the development relay
# with two exits, 60 s with the window shown and 60 s hidden in the tray;
# resident memory, CPU time and wake-ups of korvelproxy, korvel-client and
# korvel-agent, as a table. Runs on a private X server in private network,
# PID and D-Bus namespaces (the GUI tests' harness). Never fails on a figure,
# only on a broken run.
#
#   bench/idle/run.sh [BUILD_DIR]       (IDLE_SECONDS=60 per phase)
#
# See README.md.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=$(realpath -m "${1:-$SRC/build}")
GUI=$SRC/apps/korvelproxy_app/tests/gui

targets=(korvelproxy korvelproxy_app korvel-devrelay korvel-client korvel-agent korvel_app_assets korvel_app_flags)
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Only where fonts-quicksand was found.
if grep -q "korvel_app_fonts" "$BUILD/build.ninja"; then targets+=(korvel_app_fonts); fi
cmake --build "$BUILD" --target "${targets[@]}"

export IDLE_SECONDS=${IDLE_SECONDS:-60}
exec "$GUI/run_gui_tests.sh" "$BUILD/bundle" "$BUILD/devrelay-state" "$BUILD/idle-bench" "$HERE/idle_bench.py"
