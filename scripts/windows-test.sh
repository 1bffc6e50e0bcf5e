#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds the core and its tests for Windows with mingw-w64 and runs them under wine,
# with simulated supplies behind COM1 (answers), COM2 (silent), COM3 (chatters) and COM4
# (hangs up at the first byte, for the one test that uses it).
# Then packs the Windows programs into the zip (cpack -G ZIP) and runs them from it.
# A supply on a terminal server too: ser2net on loopback in front of two more simulated
# supplies, one through an RFC 2217 accepter and one through a raw TCP accepter.
# Installs mingw-w64, wine and ser2net when missing. Everything it starts, it stops.
#   BRONTEL_WIN_BUILD   the cross build folder (build-win)
#   BRONTEL_HOST_BUILD  the native build that provides ovax-sim (build)
#   BRONTEL_HOST_BUILT  set: that build is up to date, not built again (scripts/test.sh
#                       builds it once, and tests in it meanwhile)
#   BRONTEL_IDLE_BUILD  set: the build takes only the CPU time nothing else wants
#                       (SCHED_IDLE), beside timed tests; the tests run as usual
#   BRONTEL_TIMING_LOCK a file to hold locked (flock) while wine, the supplies and the
#                       tests run, so that they take turns with other timed tests
#                       (scripts/test.sh)
# With --prefix it only installs its packages and makes the wine prefix (scripts/test.sh
# does that before any timed test starts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win_build=$(realpath -m "${BRONTEL_WIN_BUILD:-build-win}")
host_build=$(realpath -m "${BRONTEL_HOST_BUILD:-build}")

prefix_only=0
if [ "${1:-}" = "--prefix" ]; then
    prefix_only=1
elif [ $# -gt 0 ]; then
    echo "windows-test.sh: unknown argument '$1' (--prefix, or none)" >&2
    exit 2
fi
idle=()
[ -z "${BRONTEL_IDLE_BUILD:-}" ] || idle=(chrt --idle 0)

"${idle[@]}" bash scripts/deps.sh --no-install-recommends g++-mingw-w64-x86-64-posix wine wine64 unzip ser2net

# The simulated supply is a host program.
if [ "$prefix_only" -eq 0 ] && [ -z "${BRONTEL_HOST_BUILT:-}" ]; then
    if [ ! -f "$host_build/CMakeCache.txt" ]; then
        cmake -S . -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$host_build" --target ovax-sim brontel-cli
fi
sim=$host_build/sim/ovax-sim

mkdir -p "$win_build"
export WINEPREFIX=$win_build/wine-prefix
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts

sim_pids=()
stop_all() {
    for pid in "${sim_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${sim_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    wineserver -k 2>/dev/null || true
}
trap stop_all EXIT

make_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Making a wine prefix in $WINEPREFIX"
        wineboot --init
        wineserver -w
    fi
}
if [ "$prefix_only" -eq 1 ]; then
    make_prefix
    exit 0
fi

# No wine program runs in the build: the tests are listed when ctest runs them.
"${idle[@]}" cmake -S . -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" \
    -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF
"${idle[@]}" cmake --build "$win_build"

# From here on wine runs and the tests measure time: their turn among other timed tests,
# when asked. Wine is not started beside them even at idle priority: starting it (on a
# kernel that does not preempt itself) made a bus-timered test beside it miss its bytes.
if [ -n "${BRONTEL_TIMING_LOCK:-}" ]; then
    exec {timing_lock}>>"$BRONTEL_TIMING_LOCK"
    t0=$(date +%s)
    flock "$timing_lock"
    echo "timed tests: waited $(($(date +%s) - t0)) s for their turn"
fi
make_prefix
# A fresh persistent wineserver, with one program run first: otherwise the test listing
# can hang on pipes a server it started inherited. The server's own diagnostics (an
# object dump when it ends) go to a log, not the CI log.
fresh_wineserver() {
    wineserver -k || true
    wineserver -w
    wineserver -p 2>>"$win_build/wineserver.log"
    wine cmd /c exit 0
}
fresh_wineserver

# One supply per COM name, each behind a fixed link that wine's registry points at (a
# link made in dosdevices would be rewritten when wine starts).
ports=$win_build/wine-ports
mkdir -p "$ports"
start_supply() {  # COM name, then ovax-sim's options
    local com=$1 link=$ports/${1,,} out ready
    shift
    rm -f "$link"
    exec {out}< <(exec "$sim" --link "$link" "$@")
    sim_pids+=($!)
    if ! read -r -t 10 -u "$out" ready; then
        echo "ovax-sim for $com did not start" >&2
        exit 1
    fi
    echo "$com: ovax-sim $* on $ready"
    wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$link" /f >/dev/null
}
start_supply COM1
start_supply COM2 --silent
start_supply COM3 --chatter
start_supply COM4 --hang-up-after 1
# ser2net in front of two more supplies, on free loopback ports; it says nothing when it
# is ready, so wait (boundedly) until both ports listen.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_net_supply() {  # link name, then ovax-sim's options
    local link=$ports/$1 out ready
    shift
    rm -f "$link"
    exec {out}< <(exec "$sim" --link "$link" "$@")
    sim_pids+=($!)
    read -r -t 10 -u "$out" ready || { echo "ovax-sim for $1 did not start" >&2; exit 1; }
}
# Untimed behind RFC 2217: under wine a bus-timered byte's 30 ms can be missed on a
# loaded machine; an untimed reply has its whole time-out.
start_net_supply net-rfc2217 --mode untimed
start_net_supply net-tcp
rfc2217_port=$(free_port)
tcp_port=$(free_port)
cat >"$win_build/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &rfc2217
  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$rfc2217_port
  connector: serialdev,$ports/net-rfc2217,9600n81,local
  options:
    chardelay: false
connection: &raw
  accepter: tcp(nodelay),127.0.0.1,$tcp_port
  connector: serialdev,$ports/net-tcp,9600n81,local
  options:
    chardelay: false
YAML
ser2net -n -d -u -c "$win_build/ser2net.yaml" >"$win_build/ser2net.log" 2>&1 &
sim_pids+=($!)
for _ in $(seq 200); do
    if [ -n "$(ss -Hltn "sport = :$rfc2217_port")" ] && [ -n "$(ss -Hltn "sport = :$tcp_port")" ]; then
        break
    fi
    kill -0 "${sim_pids[-1]}" 2>/dev/null || { echo "ser2net ended: $(cat "$win_build/ser2net.log")" >&2; exit 1; }
    sleep 0.05  # a bounded poll: ser2net prints no ready line
done
echo "ser2net: rfc2217://127.0.0.1:$rfc2217_port and tcp://127.0.0.1:$tcp_port"

export BRONTEL_NET_SUPPLY_PORT="rfc2217://127.0.0.1:$rfc2217_port"

# COM5 is a spy's link: the host's brontel-cli spy passes it through to a supply on a
# paced 9600-baud line and decodes what the Windows program sends.
exec {sim5}< <(exec "$sim" --line-rate 9600)
sim_pids+=($!)
read -r -t 10 -u "$sim5" sim5_device || { echo "ovax-sim for the spy did not start" >&2; exit 1; }
spy_link=$ports/com5
rm -f "$spy_link"
exec {spy_out}< <(exec "$host_build/cli/brontel-cli" spy --port "$sim5_device" --link "$spy_link" --json)
spy_pid=$!
sim_pids+=($spy_pid)
read -r -t 10 -u "$spy_out" spy_started || { echo "the spy did not start" >&2; exit 1; }
echo "COM5: brontel-cli spy on $sim5_device: $spy_started"
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$spy_link" /f >/dev/null
export BRONTEL_SUPPLY_PORT=COM1 BRONTEL_SILENT_PORT=COM2 BRONTEL_CHATTER_PORT=COM3 BRONTEL_VANISHING_PORT=COM4
# A fresh wineserver reads the port map.
fresh_wineserver

# brontel-cli.exe as a Windows bench uses it, while the supplies are as they started:
# through COM1, and a silent COM2.
cli_check() {  # expected status, expected output, then the arguments
    local want_status=$1 want_out=$2 out status=0
    shift 2
    wine "$win_build/cli/brontel-cli.exe" "$@" >"$win_build/cli-out.txt" || status=$?
    out=$(tr -d '\r' <"$win_build/cli-out.txt")
    if [ "$status" -ne "$want_status" ] || [ "$out" != "$want_out" ]; then
        echo "brontel-cli.exe $*: status $status (want $want_status), output:" >&2
        echo "$out" >&2
        exit 1
    fi
    echo "brontel-cli.exe $*: ok"
}
cli_check 0 $'Firmware revision: 05.01 (0x0105)\nModel: OV-1200\nSerial number: SIM00001\nChecksum: CRC-8' \
    --port COM1 identify
cli_check 0 0x0105 --port COM1 read 0x3E
cli_check 0 '{"command":"read","result":0,"cmd":62,"value":261,"hex":"0x0105"}' --json --port COM1 read 62
cli_check 4 '' --port COM2 read 0x3E
cli_check 69 '' --port COM9 read 0x3E
# The same through Winsock to the supplies behind ser2net.
cli_check 0 $'Firmware revision: 05.01 (0x0105)\nModel: OV-1200\nSerial number: SIM00001\nChecksum: CRC-8' \
    --bus-timers off --port "rfc2217://127.0.0.1:$rfc2217_port" identify
cli_check 0 0x0105 --port "tcp://127.0.0.1:$tcp_port" read 0x3E
cli_check 69 '' --port "tcp://127.0.0.1:$(free_port)" read 0x3E
# Through the spy: the spy's records are the read the Windows program made.
cli_check 0 0x0105 --port COM5 read 0x3E
kill -INT "$spy_pid"
spied=$(timeout 10 cat <&"$spy_out" || true)
for want in '"sent":"13 3E 02 03 FF","answers":"00 05 01 D6"' '"observed":true' '"Checksum":"CRC-8 0xD6 OK"' \
    '"summary":true'; do
    if ! grep -F -- "$want" <<<"$spied" >/dev/null; then
        echo "brontel-cli spy did not decode brontel-cli.exe's read (no $want):" >&2
        echo "$spied" >&2
        exit 1
    fi
done
echo "brontel-cli.exe through brontel-cli spy: decoded"

(cd "$win_build" && ctest --output-on-failure --timeout 120)

# The zip: a README and the programs that have install rules; no test program, benchmark
# or library.
rm -f "$win_build"/brontel-*-win64.zip
(cd "$win_build" && cpack -G ZIP -B "$win_build" >/dev/null)
zips=("$win_build"/brontel-*-win64.zip)
zip=${zips[0]}
top=$(basename "$zip" .zip)
if unzip -Z1 "$zip" | grep -i -E '(test|bench)[^/]*\.exe$|\.(a|lib|dll)$|/(lib|include)/'; then
    echo "$(basename "$zip") holds tests, benchmarks or libraries (above)" >&2
    exit 1
fi
# grep reads the whole list (no -q): under pipefail, unzip cut off by SIGPIPE would fail it.
unzip -Z1 "$zip" | grep -x "$top/README.txt" >/dev/null || { echo "$(basename "$zip") has no README.txt" >&2; exit 1; }
unpacked=$win_build/zip-check
rm -rf "$unpacked"
unzip -q "$zip" -d "$unpacked"
programs=("$unpacked/$top"/bin/*.exe)
if [ ! -e "${programs[0]}" ]; then
    echo "$(basename "$zip"): README.txt only, no Windows program has install rules yet"
else
    for exe in "${programs[@]}"; do  # every program shipped answers --version
        wine "$exe" --version >/dev/null || { echo "$(basename "$exe") --version failed under wine" >&2; exit 1; }
        echo "$(basename "$zip"): $(basename "$exe") --version ran under wine"
    done
fi
