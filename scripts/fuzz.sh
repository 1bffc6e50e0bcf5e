#!/usr/bin/env bash
# Runs the engine's fuzz target for SECONDS (default 60) from the seed corpus in
# fuzz/seeds; new inputs it finds collect in <build>/corpus, a failing input is
# written to <build>/ and fails the run. Installs clang and libFuzzer when missing.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#   BRONTEL_FUZZ_BUILD  the clang build folder (build-fuzz); scripts/test.sh passes the
#                       one its sanitizer tests ran from, configured with BRONTEL_FUZZ
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${BRONTEL_FUZZ_BUILD:-build-fuzz}
bash scripts/deps.sh --no-install-recommends clang libfuzzer-14-dev
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DBRONTEL_FUZZ=ON -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target engine_fuzz
mkdir -p "$build/corpus"
"$build/fuzz/engine_fuzz" "$build/corpus" fuzz/seeds -max_total_time="$seconds" -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/" "$@"
