#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Brontel and starts its window with "COM port" filled in. With no argument a
# simulated supply is started on a pseudo-terminal for the session and its path given to
# the window; with a port name (e.g. /dev/ttyUSB0 or COM1) that name is given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# The same build folder and settings as scripts/test.sh, so neither undoes the other.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON >/dev/null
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
    echo "Starting Brontel with --port $port: press \"Open\"."
else
    # Untimed, as the window starts with "Bus Timers" off; the supply prints its
    # device path on its first line. Its map's registers move, for "Watch...".
    exec {sim_out}< <(exec build/sim/ovax-sim --mode untimed --map packaging/maps/ovax-sim.yaml \
        --wave 0x21=sine:12000:400:6000,0x22=step:1200:2600:8000,0x23=ramp:250:420:20000)
    sim_pid=$!
    if ! read -r -t 10 -u "$sim_out" port || [ -z "$port" ]; then
        echo "The simulated supply did not start." >&2
        exit 1
    fi
    echo "Started a simulated OVAX supply (ovax-sim --mode untimed, pid $sim_pid) on $port and Brontel with --port $port: press \"Open\"."
    echo "Its registers: \"Register Map...\" in the monitor's popup menu, packaging/maps/ovax-sim.yaml; then \"Watch...\"."
fi

build/ui/brontel --port "$port"
