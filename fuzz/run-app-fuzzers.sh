#!/usr/bin/env bash
# Builds the fuzzers of the app's parsers (they need the app library, so a
# build of their own) and runs each for a bounded time, or for
# KORVEL_FUZZ_RUNS inputs when that is set; KORVEL_FUZZ_ONLY (an extended
# regular expression) picks fuzzers by name, KORVEL_FUZZ_MAX_LEN bounds an
# input (70000 bytes unless set). Prints each run's figures
# (executions, peak memory) and any find.
# Usage: run-app-fuzzers.sh SOURCE_DIR BUILD_DIR SECONDS_EACH
set -euo pipefail
src=$1 build=$2 secs=${3:-20}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_FUZZ=ON -DKORVEL_WITH_APP=ON -DKORVEL_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address" "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address" >/dev/null
fuzzers=$(cmake --build "$build" --target help | sed -n 's/^\(app_[a-z_]*_fuzzer\):.*/\1/p' | sort -u |
  grep -E "^(${KORVEL_FUZZ_ONLY:-.*})\$" || true)
if [ -z "$fuzzers" ]; then
  echo "no app fuzzers found" >&2
  exit 1
fi
cmake --build "$build" -j"${KORVEL_FUZZ_BUILD_JOBS:-$(nproc)}" --target $fuzzers
limit=(-max_total_time="$secs")
if [ -n "${KORVEL_FUZZ_RUNS:-}" ]; then limit=(-runs="$KORVEL_FUZZ_RUNS"); fi
status=0
for f in $fuzzers; do
  bin=$(find "$build" -type f -name "$f" -perm -u+x | head -1)
  corpus="$build/corpus-$f"
  mkdir -p "$corpus"
  seeds=()
  if [ -d "$src/fuzz/seeds/$f" ]; then seeds=("$src/fuzz/seeds/$f"); fi
  echo "== $f (${limit[*]})"
  # A find is written into the build folder, not the working directory.
  if ! "$bin" "${limit[@]}" -max_len="${KORVEL_FUZZ_MAX_LEN:-70000}" -rss_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$build/$f-" "$corpus" "${seeds[@]}" >"$build/$f.log" 2>&1; then
    status=1
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$build/$f.log" | head -20 || true
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$f.log" || tail -5 "$build/$f.log"
done
exit $status
