#!/usr/bin/env bash
# Runs the engine's fuzz target for SECONDS (default 60) from the seed corpus in
# fuzz/seeds; new inputs it finds collect in build-fuzz/corpus, a failing input is
# written to build-fuzz/ and fails the run.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBRONTEL_FUZZ=ON -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target engine_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/fuzz/engine_fuzz build-fuzz/corpus fuzz/seeds -max_total_time="$seconds" -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$@"
