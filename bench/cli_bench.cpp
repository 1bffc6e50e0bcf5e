// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli against ovax-sim on a 9600-baud paced line: reads per second of `watch`
// (untimed, and bus-timered with checksums) beside the engine called in a loop, and the
// program's start-up to its first byte on the line.
//
// Usage: cli_bench [READS]   (untimed reads per run, default 500)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Ovax_proto.h"
#include "tests/sim/Sim_process.h"
#include "tests/support/Pty_pair.h"

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "cli_bench: %s\n", why.c_str());
    std::exit(1);
}

// Reads per second of `brontel-cli watch --interval 0`, from the start times of the
// first and the last read (the connect before them is not counted).
double watch_rate(bool bus_timers, int reads)
{
    std::vector<std::string> sim_args = {"--line-rate", "9600"};
    if (!bus_timers)
        sim_args.insert(sim_args.end(), {"--mode", "untimed"});
    sim_process sim(sim_args);
    const std::string port = sim.first_line();
    sim_process cli(BRONTEL_CLI_PATH, {"--json", "--bus-timers", bus_timers ? "on" : "off", "--port", port, "watch",
                                       "0x3E", "--interval", "0", "--count", std::to_string(reads)});
    std::string first = cli.first_line(std::chrono::seconds(10));
    // Drained while it runs: the pipe holds less than the whole output.
    std::optional<int> status;
    for (int i = 0; i < 6000 && !status; ++i) {
        cli.rest_of_output();
        status = cli.wait(std::chrono::milliseconds(100));
    }
    if (status != 0)
        fail("watch failed: " + cli.error_output());
    std::istringstream rest(first + "\n" + cli.rest_of_output());
    std::vector<std::string> lines;
    for (std::string l; std::getline(rest, l);)
        lines.push_back(l);
    if (static_cast<int>(lines.size()) != reads + 1)
        fail("watch gave " + std::to_string(lines.size()) + " lines");
    // The reads' start times, to the millisecond, from their time stamps.
    auto seconds_of_day = [](const std::string& line) {
        const std::string stamp = nlohmann::json::parse(line)["time"].get<std::string>();
        int h = 0, m = 0;
        double s = 0;
        if (std::sscanf(stamp.c_str() + stamp.find('T') + 1, "%d:%d:%lf", &h, &m, &s) != 3)
            fail("bad time stamp " + stamp);
        return h * 3600.0 + m * 60.0 + s;
    };
    const double span = seconds_of_day(lines[reads - 1]) - seconds_of_day(lines[0]);
    return (reads - 1) / span;
}

// The same reads with the engine called in a loop, no program around it.
double engine_rate(bool bus_timers, int reads)
{
    std::vector<std::string> sim_args = {"--line-rate", "9600"};
    if (!bus_timers)
        sim_args.insert(sim_args.end(), {"--mode", "untimed"});
    sim_process sim(sim_args);
    ovax_protocol e;
    e.set_modes(bus_timers, bus_timers);
    if (!e.connect(sim.first_line()))
        fail("the engine found no supply");
    auto t0 = steady::now();
    for (int i = 0; i < reads; ++i) {
        std::uint16_t w = 0;
        if (e.word_command(0x3E, true, w) != 0)
            fail("engine read failed");
        e.transaction_log.clear();
    }
    return reads / std::chrono::duration<double>(steady::now() - t0).count();
}

// From starting the program to its first byte arriving at the far end of the line.
std::vector<double> start_up_ms(int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        pty_pair line;
        auto t0 = steady::now();
        sim_process cli(BRONTEL_CLI_PATH, {"--port", line.slave_path(), "read", "0x3E"});
        vbyte got = line.read_some(1, std::chrono::seconds(5), std::chrono::milliseconds(0));
        auto t1 = steady::now();
        if (got.empty())
            fail("nothing arrived from brontel-cli");
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        cli.stop();
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    const int reads = argc > 1 ? std::atoi(argv[1]) : 500;
    if (reads < 2) {
        std::fprintf(stderr, "usage: cli_bench [READS]   (2 or more)\n");
        return 2;
    }
    const int timed_reads = 20;
    const double untimed_cli = watch_rate(false, reads);
    const double untimed_engine = engine_rate(false, reads);
    const double timed_cli = watch_rate(true, timed_reads);
    const double timed_engine = engine_rate(true, timed_reads);
    const std::vector<double> start = start_up_ms(20);

    std::printf("brontel-cli watch 0x3E against ovax-sim --line-rate 9600\n");
    std::printf("%-30s %10s %10s %8s %8s\n", "", "cli /s", "engine /s", "ratio", "target");
    std::printf("%-30s %10.1f %10.1f %7.1f%% %8s\n", ("untimed, " + std::to_string(reads) + " reads").c_str(),
                untimed_cli, untimed_engine, 100.0 * untimed_cli / untimed_engine, ">= 180");
    std::printf("%-30s %10.2f %10.2f %7.1f%% %8s\n",
                ("timed + checksums, " + std::to_string(timed_reads) + " reads").c_str(), timed_cli, timed_engine,
                100.0 * timed_cli / timed_engine, ">= 4.6");
    std::printf("start-up to first byte on the line, 20 runs: min %.2f ms, median %.2f ms, max %.2f ms (target < 20)\n",
                start.front(), (start[9] + start[10]) / 2, start.back());
    return 0;
}
