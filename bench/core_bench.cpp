// SPDX-License-Identifier: GPL-3.0-or-later
// What the port layer and the engine add to the waits the protocol makes mandatory,
// over a pseudo-terminal whose peer (the simulated supply) answers at once; and how
// close a read on a silent line comes to its 20 * N + 10 ms bound. The pseudo-terminal
// and the peer's thread cost a round trip per byte handed over, measured first and
// shown apart, so that what is left is the engine's own.
//
// Usage: core_bench [REPETITIONS]   (default 30)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"

namespace {

using ms_clock = std::chrono::steady_clock;

// A supply that answers at once in memory: what is left of an exchange is the engine's
// own work, so the cost of its records shows.
class instant_port : public ovax_com {
public:
    instant_port() { kind = "MEM"; }
    bool open(std::string) override { return opened = true; }
    void write_byte(std::uint8_t) override { ++handed; }
    std::uint8_t read_byte() override { return handed == 1 ? 0x00 : 0x41; }
    std::uint8_t transfer_byte(std::uint8_t b) override
    {
        write_byte(b);
        return read_byte();
    }
    void close() override { opened = false; }
    void write(vbyte) override { handed = 0; }
    vbyte read(int count) override
    {
        handed = 0;
        return count == 10 ? vbyte{} : vbyte(static_cast<std::size_t>(count), 0x41);
    }
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte&) override { sent.push_back(sync_byte); }
    std::unique_ptr<ovax_com> create(int) override { return std::make_unique<instant_port>(); }

private:
    int handed = 0;
};

// Microseconds per word read on the instant supply, with or without a record observer.
double record_cost_us(bool timers, bool observed)
{
    ovax_protocol e;
    auto p = std::make_unique<instant_port>();
    p->open("mem");
    e.attach_port(std::move(p));
    e.set_modes(timers, false);
    std::size_t seen = 0;
    subscription sub;
    if (observed)
        sub = e.subscribe_records([&seen](const exchange_record& r) { seen += r.bytes.first.size(); });
    constexpr int n = 100000;
    auto t0 = ms_clock::now();
    for (int i = 0; i < n; ++i) {
        std::uint16_t w = 0;
        e.word_command(0x3E, true, w);
        e.transaction_log.clear();
    }
    return std::chrono::duration<double, std::micro>(ms_clock::now() - t0).count() / n;
}

double median_ms(int repetitions, const std::function<void()>& work)
{
    std::vector<double> ms;
    for (int i = 0; i < repetitions; ++i) {
        auto t0 = ms_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(ms_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

[[noreturn]] void fail(const char* what, int code)
{
    std::fprintf(stderr, "core_bench: %s failed (code %d)\n", what, code);
    std::exit(1);
}

void row(const char* what, double measured, double mandatory, double line = 0)
{
    std::printf("| %-36s | %9.2f | %9.2f | %9.2f | %8.2f |\n", what, measured, mandatory, line,
                measured - mandatory - line);
}

} // namespace

int main(int argc, char** argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 30;
    if (reps < 1) {
        std::fprintf(stderr, "usage: core_bench [REPETITIONS]\n");
        return 2;
    }
    constexpr double trailing_ms = 20.0 * 10 + 10;  // every timed exchange ends with it

    {
        // An untimed reply that never begins: given up after the request's own line time
        // plus 210 ms when that is sooner than 20 ms a byte plus 10 ms.
        supply_config cfg;
        cfg.faults.silent = true;
        cfg.bus_timered = false;
        pty_supply quiet(cfg);
        ovax_protocol e;
        e.set_modes(false, false);
        e.connect(quiet.slave_path());  // no supply answers, the port stays open
        std::printf("Untimed replies that never begin, medians in ms (measured, bound):\n");
        row("untimed word read, silent supply", median_ms(reps, [&] {
                std::uint16_t w = 0;
                e.word_command(0x3E, true, w);
                e.transaction_log.clear();
            }),
            70);
        row("untimed 300-byte write, silent supply", median_ms(std::min(reps, 5), [&] {
                vbyte text(300, 0x55);
                e.block_command(0x41, false, text, 0);
                e.transaction_log.clear();
            }),
            510);
    }
    std::printf("Records of exchanges, word reads on a supply answering at once in memory (us per exchange):\n");
    for (bool timers : {true, false}) {
        const double bare = record_cost_us(timers, false);
        const double recorded = record_cost_us(timers, true);
        std::printf("  %-10s without observer %6.2f, with %6.2f, the record adds %5.2f (target < 50)\n",
                    timers ? "timed" : "untimed", bare, recorded, recorded - bare);
    }

    std::printf("Medians of %d runs, milliseconds\n\n", reps);
    std::printf("| %-36s | %9s | %9s | %9s | %8s |\n", "exchange", "measured", "mandatory", "line",
                "engine");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(10, '-').c_str());
    {
        pty_supply supply(supply_config{});
        // One byte handed over and answered between frames (a sync byte): the cost of
        // the pseudo-terminal and the peer's thread, which a real line replaces by its own.
        double round_trip = 0;
        {
            ovax_ser_com port;
            if (!port.open(supply.slave_path()))
                fail("open", 0);
            constexpr int per_run = 100;
            round_trip = median_ms(reps, [&] {
                for (int i = 0; i < per_run; ++i)
                    if (port.transfer_byte(0xF0) != 0xF0)
                        fail("sync byte", 0);
            }) / per_run;
        }
        ovax_protocol e;
        e.set_modes(true, true);
        if (!e.connect(supply.slave_path()))
            fail("connect (bus timers)", e.last_error);
        row("timed word read, checksums", median_ms(reps, [&] {
                std::uint16_t w = 0;
                if (int r = e.word_command(0x3E, true, w))
                    fail("timed word read", r);
                e.transaction_log.clear();
            }),
            trailing_ms, 4 * round_trip);
        row("timed block read, 16 bytes", median_ms(reps, [&] {
                vbyte data;
                if (int r = e.block_command(0x3F, true, data, 16))
                    fail("timed block read", r);
                e.transaction_log.clear();
            }),
            trailing_ms, 17 * round_trip);
        row("line: one byte handed over", round_trip, 0, round_trip);
    }
    {
        supply_config cfg;
        cfg.bus_timered = false;
        pty_supply supply(cfg);
        ovax_protocol e;
        e.set_modes(false, false);
        if (!e.connect(supply.slave_path()))
            fail("connect (untimed)", e.last_error);
        // The supply itself waits for a short silence to know the frame has ended.
        const double frame_end = static_cast<double>(simulated_supply::untimed_silence) / 1000.0;
        row("untimed word read", median_ms(reps, [&] {
                std::uint16_t w = 0;
                if (int r = e.word_command(0x3E, true, w))
                    fail("untimed word read", r);
                e.transaction_log.clear();
            }),
            frame_end);
    }
    {
        // A line nobody answers on: the peer side of a bare pseudo-terminal.
        supply_config cfg;
        cfg.faults.silent = true;
        pty_supply quiet(cfg);
        ovax_ser_com port;
        if (!port.open(quiet.slave_path()))
            fail("open", 0);
        for (int n : {1, 5, 10}) {
            char what[64];
            std::snprintf(what, sizeof what, "silent read of %d byte%s", n, n == 1 ? "" : "s");
            row(what, median_ms(reps, [&] { port.read(n); }), 20.0 * n + 10);
        }
    }
    std::printf("\n\"line\": round trips through the pseudo-terminal and the simulated supply's thread\n"
                "(bytes handed over x the one-byte round trip). \"engine\" = measured - mandatory - line.\n"
                "Target: the engine adds under 1 ms per exchange; a silent read gives up within 2 ms of its bound.\n");
    return 0;
}
