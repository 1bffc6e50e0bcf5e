#!/usr/bin/env bash
# Builds Brontel and starts its window. With no argument a simulated supply is started
# on a pseudo-terminal for the session; with a port name (e.g. /dev/ttyUSB0 or COM1)
# the window is meant for that port.
set -euo pipefail
cd "$(dirname "$0")/.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in qt6-base-dev cmake ninja-build g++; do
    installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The tests need GoogleTest, which running the tool does not; leave them to
# scripts/test.sh when it is not installed.
tests=OFF
installed libgtest-dev && tests=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRONTEL_BUILD_TESTS=$tests >/dev/null
cmake --build build --target brontel ovax-sim

sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
}
trap stop_sim EXIT

if [ $# -ge 1 ]; then
    port=$1
    echo "Type \"$port\" into \"COM port\" and press \"Open\"."
else
    # Untimed, as the window starts with "Bus Timers" off; the supply prints its
    # device path on its first line.
    exec {sim_out}< <(exec build/sim/ovax-sim --mode untimed)
    sim_pid=$!
    if ! read -r -t 10 -u "$sim_out" port || [ -z "$port" ]; then
        echo "The simulated supply did not start." >&2
        exit 1
    fi
    echo "Simulated OVAX supply (pid $sim_pid) on $port."
    echo "Type \"$port\" into \"COM port\" and press \"Open\"."
fi

build/ui/brontel
