#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time.
# Usage: run-fuzzers.sh SOURCE_DIR BUILD_DIR SECONDS_EACH
set -euo pipefail
src=$1 build=$2 secs=${3:-20}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_FUZZ=ON -DKORVEL_WITH_APP=OFF -DKORVEL_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address" "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address" >/dev/null
fuzzers=$(cmake --build "$build" --target help | sed -n 's/^\([a-z_]*_fuzzer\):.*/\1/p' | sort -u)
if [ -z "$fuzzers" ]; then
  echo "no fuzzers found" >&2
  exit 1
fi
cmake --build "$build" -j"$(nproc)" --target $fuzzers
for f in $fuzzers; do
  bin=$(find "$build" -type f -name "$f" -perm -u+x | head -1)
  corpus="$build/corpus-$f"
  mkdir -p "$corpus"
  # Checked-in seeds (fuzz/seeds/<fuzzer>) are read; new finds go to $corpus.
  seeds=()
  if [ -d "$src/fuzz/seeds/$f" ]; then seeds=("$src/fuzz/seeds/$f"); fi
  echo "== $f for ${secs}s"
  "$bin" -max_total_time="$secs" -max_len=70000 -rss_limit_mb=1024 -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -5
done
# The app's parsers need the app library: a build of their own.
"$src/fuzz/run-app-fuzzers.sh" "$src" "$build-app" "$secs"
