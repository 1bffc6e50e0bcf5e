// SPDX-License-Identifier: GPL-3.0-or-later
// How long a word read takes against the simulated supply on a line paced at 9600
// baud 8N1 (what `ovax-sim --line-rate 9600` does), beside what the line and the
// protocol's own waits make unavoidable.
//
// Usage: bench_sim_timing [REPETITIONS]   (default 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"

namespace {

constexpr long line_rate = 9600;
constexpr double byte_ms = 10.0 * 1000.0 / line_rate;  // 10 bits a byte on 8N1

struct figures {
    double min, median, max;
};

figures measure(bool bus_timers, int repetitions)
{
    supply_config cfg;
    cfg.bus_timered = bus_timers;
    pty_supply_options opt;
    opt.line_rate = line_rate;
    pty_supply supply(cfg, opt);

    ovax_protocol e;
    e.set_modes(bus_timers, bus_timers);
    if (!e.connect(supply.slave_path())) {
        std::fprintf(stderr, "bench_sim_timing: no supply on %s\n", supply.slave_path().c_str());
        std::exit(1);
    }
    std::vector<double> ms;
    for (int i = 0; i < repetitions; ++i) {
        std::uint16_t w = 0;
        auto t0 = std::chrono::steady_clock::now();
        int r = e.word_command(0x3E, true, w);
        auto t1 = std::chrono::steady_clock::now();
        if (r != 0 || w != cfg.firmware_word()) {
            std::fprintf(stderr, "bench_sim_timing: word read failed (code %d)\n", r);
            std::exit(1);
        }
        e.transaction_log.clear();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

} // namespace

int main(int argc, char** argv)
{
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 20;
    if (repetitions < 1) {
        std::fprintf(stderr, "usage: bench_sim_timing [REPETITIONS]\n");
        return 2;
    }

    // Timed with checksums: four bytes each handed over and answered (8 byte times,
    // strictly alternating), the end byte, then the 10-byte trailing read that waits
    // out its full 20 * 10 + 10 ms on a quiet line.
    const double timed_floor = 8 * byte_ms + (20.0 * 10 + 10);
    // Untimed: two bytes out, the supply's closing silence, three answers in; the read
    // ends as soon as the third arrives.
    const double untimed_floor =
        2 * byte_ms + static_cast<double>(simulated_supply::untimed_silence) / 1000.0 + 3 * byte_ms;

    figures timed = measure(true, repetitions);
    figures untimed = measure(false, repetitions);

    std::printf("Word read (command 0x3E) on a %ld-baud 8N1 line, %d repetitions\n", line_rate, repetitions);
    std::printf("%-28s %9s %9s %9s %14s\n", "", "min ms", "median ms", "max ms", "line+waits ms");
    std::printf("%-28s %9.2f %9.2f %9.2f %14.2f\n", "timed, with checksums", timed.min, timed.median, timed.max,
                timed_floor);
    std::printf("%-28s %9.2f %9.2f %9.2f %14.2f\n", "untimed", untimed.min, untimed.median, untimed.max,
                untimed_floor);
    return 0;
}
