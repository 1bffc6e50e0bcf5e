// SPDX-License-Identifier: GPL-3.0-or-later
// A full EEPROM snapshot against ovax-sim on a 9600-baud paced line, beside the engine's
// own minimum: the same 256 words read by eeprom_word in a loop (two exchanges an address
// the first time, as the address cache allows). Runs interleave so that load falls on both.
//
// Usage: eeprom_bench [RUNS] [--bus-timered]   (default 3 runs, untimed)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/Ovax_proto.h"
#include "tests/sim/Sim_process.h"
#include "trace/Eeprom_snapshot.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "eeprom_bench: %s\n", why.c_str());
    std::exit(1);
}

double engine_loop(ovax_protocol& e)
{
    e.refresh_identity(); // forgets the cached EEPROM address: the first access selects again
    const auto t0 = steady::now();
    for (unsigned a = 0; a < 256; ++a) {
        std::uint16_t w = 0;
        if (e.eeprom_word(static_cast<std::uint8_t>(a), true, w) != 0)
            fail("engine read failed at " + std::to_string(a));
    }
    return seconds_since(t0);
}

double timed_snapshot(ovax_protocol& e, bool bus_timered, int& progress_calls, double& longest_gap)
{
    e.refresh_identity();
    engine_eeprom_port port(e);
    const snapshot_identity who = identity_of(e);
    const auto t0 = steady::now();
    auto last = t0;
    progress_calls = 0;
    longest_gap = 0;
    const eeprom_snapshot s = take_snapshot(port, who, {}, [&](const snapshot_progress&) {
        const auto now = steady::now();
        longest_gap = std::max(longest_gap, std::chrono::duration<double>(now - last).count());
        last = now;
        ++progress_calls;
    });
    const double t = seconds_since(t0);
    if (!s.complete || s.cells.size() != 256)
        fail("snapshot incomplete");
    for (const auto& [a, c] : s.cells)
        if (!c.word)
            fail("unreadable word in the snapshot");
    (void)bus_timered;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool bus_timered = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bus-timered") == 0)
            bus_timered = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    std::vector<std::string> args = {"--line-rate", "9600"};
    if (!bus_timered)
        args.insert(args.end(), {"--mode", "untimed"});
    sim_process sim(args);
    const std::string port = sim.first_line();
    if (port.empty())
        fail("ovax-sim did not start");
    ovax_protocol e;
    e.set_modes(bus_timered, bus_timered);
    if (!e.connect(port))
        fail("no supply on " + port);

    std::printf("full 256-word snapshot, %s, ovax-sim --line-rate 9600\n", bus_timered ? "bus-timered with checksums" : "untimed");
    std::printf("%-5s %12s %12s %8s %10s %14s\n", "run", "engine s", "snapshot s", "ratio", "progress", "longest gap s");
    double sum_engine = 0, sum_snap = 0;
    for (int r = 1; r <= runs; ++r) {
        const double te = engine_loop(e);
        int calls = 0;
        double gap = 0;
        const double ts = timed_snapshot(e, bus_timered, calls, gap);
        sum_engine += te;
        sum_snap += ts;
        std::printf("%-5d %12.3f %12.3f %8.3f %10d %14.3f\n", r, te, ts, ts / te, calls, gap);
    }
    std::printf("mean  %12.3f %12.3f %8.3f\n", sum_engine / runs, sum_snap / runs, sum_snap / sum_engine);
    return 0;
}
