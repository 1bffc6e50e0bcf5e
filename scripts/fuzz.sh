#!/usr/bin/env bash
# Runs the fuzz targets for SECONDS in all (default 60): the engine's three quarters of
# them from the seed corpus in fuzz/seeds, the network port's telnet parser the rest
# from fuzz/telnet_seeds. New inputs collect in build-fuzz/corpus and
# build-fuzz/telnet-corpus; a failing input is written to build-fuzz/ and fails the run.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRONTEL_FUZZ=ON -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target engine_fuzz telnet_fuzz
telnet_seconds=$((seconds / 4 > 0 ? seconds / 4 : 1))
engine_seconds=$((seconds - telnet_seconds > 0 ? seconds - telnet_seconds : 1))
mkdir -p build-fuzz/corpus build-fuzz/telnet-corpus
build-fuzz/fuzz/engine_fuzz build-fuzz/corpus fuzz/seeds -max_total_time="$engine_seconds" -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$@"
build-fuzz/fuzz/telnet_fuzz build-fuzz/telnet-corpus fuzz/telnet_seeds -max_total_time="$telnet_seconds" \
    -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix=build-fuzz/telnet- "$@"
