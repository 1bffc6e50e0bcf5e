#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the fuzz targets for SECONDS in all (default 60): the engine's three quarters of
# them from the seed corpus in fuzz/seeds, the network port's telnet parser the rest
# from fuzz/telnet_seeds. New inputs collect in <build>/corpus and
# <build>/telnet-corpus; a failing input is written to <build>/ and fails the run.
# Installs clang and libFuzzer when missing.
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
cmake --build "$build" --target engine_fuzz telnet_fuzz
telnet_seconds=$((seconds / 4 > 0 ? seconds / 4 : 1))
engine_seconds=$((seconds - telnet_seconds > 0 ? seconds - telnet_seconds : 1))
mkdir -p "$build/corpus" "$build/telnet-corpus"
"$build/fuzz/engine_fuzz" "$build/corpus" fuzz/seeds -max_total_time="$engine_seconds" -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/" "$@"
"$build/fuzz/telnet_fuzz" "$build/telnet-corpus" fuzz/telnet_seeds -max_total_time="$telnet_seconds" \
    -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/telnet-" "$@"
