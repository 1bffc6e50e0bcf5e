#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Brontel and passes every test; installs what the build needs when missing.
# The legs, as many at once as they can share the cores:
#   packages         the build's packages (scripts/deps.sh), before anything else
#   tools            the other legs' packages (clang, mingw-w64, wine, lintian, ...)
#                    and wine's prefix, made while the native build runs
#   native build     warnings as errors; first what the tests of the port layer, the
#                    engine and the simulated supply need
#   first tests      those tests, while the rest builds beside them
#   build (the rest) everything else, tests and benchmarks included (idle)
#   native tests     the rest of the CTest suite (the window's tests offscreen)
#                    Both test legs run in parallel; the tests that measure time run
#                    alone (RUN_SERIAL)
#   package          the Debian package from the native build, checked by lintian,
#                    installed as a user would, its programs run, and removed (in a
#                    turn of its own between timed tests)
#   clang build      one clang tree under AddressSanitizer and UBSan, instrumented for
#                    libFuzzer too: it serves the next two legs
#   sanitizer tests  the port layer, the engine and the simulated supply's models, the
#                    telnet parser and the network port against the tests' own servers
#   fuzz             the fuzz targets for 60 s in all (the engine's, the telnet parser's)
#   windows          the core and its tests cross-built with mingw-w64, run under wine
# Timed tests take turns, one leg at a time; wine, package installs and the package's
# checks take such a turn too, or run before the first timed test.
# Each leg writes build/logs/<leg>.log. At the end: the log of every leg that failed, a
# table of the legs' times, and as the last line how many legs passed and failed; the
# exit status is 1 when any failed.
#   BRONTEL_JOBS  compiles and tests at once (default: the cores this process may use)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${BRONTEL_JOBS:-$(nproc)}
logs=$root/build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.result
run_start=$(date +%s%N)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "test.sh: $jobs jobs on $(nproc) cores, load average $load_start"

legs=()
declare -A leg_pid
elapsed() { echo $((($(date +%s%N) - run_start) / 1000000000)); }

# start_leg NAME COMMAND...: runs the command in the background, its output to its log.
start_leg() {
    local name=$1
    shift
    legs+=("$name")
    (
        t0=$(date +%s%N)
        (set -euo pipefail; "$@") >"$logs/$name.log" 2>&1 </dev/null
        status=$?
        echo "$status $((($(date +%s%N) - t0) / 1000000))" >"$logs/$name.result"
    ) &
    leg_pid[$name]=$!
    echo "[$(elapsed) s] $name: started"
}
# finish_leg NAME: waits for it; succeeds when the leg passed.
finish_leg() {
    local status ms
    wait "${leg_pid[$1]}"
    read -r status ms <"$logs/$1.result"
    if [ "$status" -eq 0 ]; then
        echo "[$(elapsed) s] $1: passed ($((ms / 1000)) s)"
    else
        echo "[$(elapsed) s] $1: FAILED (exit status $status, $((ms / 1000)) s; build/logs/$1.log)"
    fi
    return "$status"
}
run_leg() {
    start_leg "$@"
    finish_leg "$1"
}
# skip_leg NAME WHY: a leg that cannot run because one before it failed.
skip_leg() {
    legs+=("$1")
    echo "skipped: $2" >"$logs/$1.log"
    echo "skipped 0" >"$logs/$1.result"
    echo "[$(elapsed) s] $1: SKIPPED ($2)"
}

# Builds and their configuring run beside tests that measure time: they take only the CPU
# time that nothing else wants (SCHED_IDLE). The fuzz target, whose inputs each have a
# time limit, gives way less (nice).
background() { chrt --idle 0 "$@"; }
# And the legs' timed tests (native, sanitizers, under wine) take turns, one leg at a time.
export BRONTEL_TIMING_LOCK=$logs/timing.lock
# The wait goes into the leg's log, and the table shows it.
timed() {
    local lock t0 status=0
    exec {lock}>>"$BRONTEL_TIMING_LOCK"
    t0=$(date +%s)
    flock "$lock"
    echo "timed tests: waited $(($(date +%s) - t0)) s for their turn"
    "$@" || status=$?
    exec {lock}>&-
    return "$status"
}
waited() { sed -n 's/^timed tests: waited \([0-9]*\) s.*/\1/p' "$logs/$1.log" | head -n 1; }

# The tests of these folders (tests/<folder>: the port layer, the engine, the simulated
# supply) need only a small part of the build. They are built first and run while the rest
# builds beside them (idle): the tests that run alone take minutes of waiting on the line,
# and the build needs the cores.
first_dirs=(port protocol sim)
first_labels="^($(IFS='|'; echo "${first_dirs[*]}"))\$"
native_build() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON -DBRONTEL_WERROR=ON
    local targets=("${first_dirs[@]/#/tests/}")
    cmake --build build -j "$jobs" --target "${targets[@]/%//all}"
}
native_build_rest() {
    background cmake --build build -j "$jobs"
}
ctest_options=(-j "$jobs" --output-on-failure --timeout 300)
# Each folder read on its own: the rest of the build is still writing the other folders'
# test lists.
first_tests_run() {
    local dir status=0
    for dir in "${first_dirs[@]}"; do
        ctest --test-dir "build/tests/$dir" "${ctest_options[@]}" || status=1
    done
    return "$status"
}
first_tests() {
    timed first_tests_run
}
native_tests() {
    timed ctest --test-dir build "${ctest_options[@]}" -LE "$first_labels"
}
# Packing, lintian, and installing and removing the package take a turn of their own, as
# the timed tests do, rather than run beside them: even at idle priority, their work in
# the kernel (files, dpkg's syncs) made a bus-timered test beside them miss its bytes.
package_steps() {
    BRONTEL_PACKAGE_BUILD=build bash scripts/package.sh
    bash scripts/package-test.sh
}
package() {
    timed package_steps
}
# The other legs' packages, and wine's prefix: before any timed test starts, since
# installing packages and starting wine disturb them.
tools() {
    bash scripts/deps.sh --list tools
    bash scripts/windows-test.sh --prefix
}
sanitizer_targets=(port_tests port_contract_tests port_info_tests protocol_tests sim_supply_tests telnet_parser_tests)
# The network port against the tests' own servers (its ser2net tests measure time).
sanitizer_net_tests='^net_port_tests\.(net_port_|net_com_|any_port)'
clang_build() {
    background cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DBRONTEL_FUZZ=ON -DBRONTEL_WERROR=ON -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF
    background cmake --build build-clang -j "$jobs" --target engine_fuzz telnet_fuzz "${sanitizer_targets[@]}" \
        net_port_tests
}
sanitizer_tests() {
    local IFS='|'
    timed ctest --test-dir build-clang -j "$jobs" --output-on-failure --timeout 300 \
        -R "^(${sanitizer_targets[*]})\.|$sanitizer_net_tests"
}
fuzz() {
    BRONTEL_FUZZ_BUILD=build-clang nice -n 10 bash scripts/fuzz.sh 60
}
windows() {
    BRONTEL_HOST_BUILD=build BRONTEL_HOST_BUILT=1 BRONTEL_IDLE_BUILD=1 bash scripts/windows-test.sh
}

run_leg packages bash scripts/deps.sh
start_leg tools tools
first_ok=0
native_ok=0
run_leg "native build" native_build && first_ok=1
tools_ok=0
finish_leg tools && tools_ok=1
if [ "$first_ok" -eq 1 ]; then
    start_leg "first tests" first_tests
    # The other legs' builds wait for this one: it is what the rest of the native tests
    # wait for.
    if run_leg "build (the rest)" native_build_rest; then
        native_ok=1
        start_leg "native tests" native_tests
    fi
fi
if [ "$tools_ok" -eq 1 ]; then
    start_leg "clang build" clang_build
    if [ "$native_ok" -eq 1 ]; then
        start_leg package package
    else
        skip_leg package "the native build failed"
    fi
    # The Windows build starts when the clang build ends: the fuzz targets wait for the
    # one, and the Windows tests' turn comes after the native tests' anyway.
    clang_ok=0
    finish_leg "clang build" && clang_ok=1
    if [ "$native_ok" -eq 1 ]; then
        start_leg windows windows
    else
        skip_leg windows "the native build failed (it provides ovax-sim)"
    fi
    if [ "$clang_ok" -eq 1 ]; then
        start_leg "sanitizer tests" sanitizer_tests
        start_leg fuzz fuzz
        finish_leg "sanitizer tests"
        finish_leg fuzz
    else
        skip_leg "sanitizer tests" "the clang build failed"
        skip_leg fuzz "the clang build failed"
    fi
    if [ "$native_ok" -eq 1 ]; then
        finish_leg package
        finish_leg windows
    fi
else
    for leg in "clang build" windows package "sanitizer tests" fuzz; do
        skip_leg "$leg" "the tools could not be installed"
    done
fi
if [ "$first_ok" -eq 1 ]; then
    finish_leg "first tests"
else
    skip_leg "first tests" "the native build failed"
fi
if [ "$native_ok" -eq 1 ]; then
    finish_leg "native tests"
else
    [ "$first_ok" -eq 1 ] || skip_leg "build (the rest)" "the native build failed"
    skip_leg "native tests" "the native build failed"
fi

# The logs of the legs that failed, then the table and the count.
passed=0
failed=()
for leg in "${legs[@]}"; do
    read -r status ms <"$logs/$leg.result"
    if [ "$status" = 0 ]; then
        passed=$((passed + 1))
    else
        failed+=("$leg")
        lines=$(wc -l <"$logs/$leg.log")
        echo
        echo "==== $leg: build/logs/$leg.log${lines:+ ($lines lines, the last 400 below)}"
        tail -n 400 "$logs/$leg.log"
    fi
done
echo
printf '%-16s %-8s %8s  %s\n' leg result time "(of it waiting for the timed tests' turn)"
for leg in "${legs[@]}"; do
    read -r status ms <"$logs/$leg.result"
    case $status in
        0) result=passed ;;
        skipped) result=skipped ;;
        *) result=failed ;;
    esac
    wait_s=$(waited "$leg")
    printf '%-16s %-8s %6d.%d s%s\n' "$leg" "$result" $((ms / 1000)) $((ms % 1000 / 100)) "${wait_s:+  ($wait_s s)}"
done
total_ms=$((($(date +%s%N) - run_start) / 1000000))
printf '%-16s %-8s %6d.%d s\n' "whole run" "" $((total_ms / 1000)) $((total_ms % 1000 / 100))
echo "$jobs jobs on $(nproc) cores; load average at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'failed: %s\n' "$(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
fi
echo "$passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
