// SPDX-License-Identifier: GPL-3.0-or-later
// The port's timing rules on a fake clock: exact to the microsecond, no real time.

#include <gtest/gtest.h>

#include <deque>

#include "port/Ovax_com_except.h"
#include "port/Port_timing.h"
#include "tests/support/Test_util.h"

using namespace std::chrono_literals;
using port_timing::instant;
using port_timing::read_deadline;
using port_timing::read_end;

TEST(ReadDeadline, TotalAndBetweenBytes)
{
    struct row {
        const char* name;
        int count;
        std::vector<instant> arrivals;  // after a start at 1 s
        instant end;
    };
    const instant t0 = 1s;
    const row rows[] = {
        {"one byte, nothing comes", 1, {}, t0 + 30ms},
        {"five bytes, nothing comes", 5, {}, t0 + 110ms},
        {"ten bytes, nothing comes", 10, {}, t0 + 210ms},
        {"a byte restarts the 20 ms", 10, {t0 + 5ms}, t0 + 25ms},
        {"the latest byte counts", 10, {t0 + 5ms, t0 + 24ms}, t0 + 44ms},
        {"never past the total", 1, {t0 + 25ms}, t0 + 30ms},
        {"bytes keep coming: the total ends it", 3, {t0 + 15ms, t0 + 30ms, t0 + 45ms, t0 + 60ms}, t0 + 70ms},
        {"nothing asked for", 0, {}, t0 + 10ms},
    };
    for (const row& r : rows) {
        read_deadline d(t0, r.count);
        for (instant a : r.arrivals)
            d.arrived(a);
        EXPECT_EQ(d.end(), r.end) << r.name;
        EXPECT_FALSE(d.passed(r.end - 1us)) << r.name;
        EXPECT_TRUE(d.passed(r.end)) << r.name;
    }
}

namespace {

// A line scripted cycle by cycle, on a clock that each read moves on by the time the
// read took: the whole 110 ms of a 5-byte read unless the script says otherwise.
struct scripted_cycle {
    read_end how;
    vbyte bytes;
    instant takes = 110ms;
};

struct fake_line {
    std::deque<scripted_cycle> cycles;
    scripted_cycle otherwise{read_end::deadline, {}};
    int writes_that_work = 1000;
    instant clock = 5s;
    int reads = 0;

    void run(vbyte& sent, vbyte& received)
    {
        port_timing::resync_cycles([this] { return writes_that_work-- > 0; },
                                   [this](vbyte& got) {
                                       ++reads;
                                       scripted_cycle c = otherwise;
                                       if (!cycles.empty()) {
                                           c = cycles.front();
                                           cycles.pop_front();
                                       }
                                       clock += c.takes;
                                       got = c.bytes;
                                       return c.how;
                                   },
                                   [this] { return clock; }, sent, received);
    }
};

vbyte syncs(std::size_t n)
{
    return vbyte(n, 0xF0);
}

} // namespace

TEST(ResyncCycles, EndsOnSilenceOrAChunkEndingInSync)
{
    struct row {
        const char* name;
        std::deque<scripted_cycle> cycles;
        std::size_t sync_bytes;
        vbyte received;
    };
    const row rows[] = {
        {"silence at once", {}, 1, {}},
        {"the supply's own sync byte", {{read_end::complete, {0x00, 0xF0}, 2ms}}, 1, {0x00, 0xF0}},
        {"0xF0 not last: another cycle",
         {{read_end::deadline, {0x12, 0xF0, 0x34}, 30ms}, {read_end::deadline, {0x55, 0xF0}, 30ms}},
         2,
         {0x12, 0xF0, 0x34, 0x55, 0xF0}},
        {"a chunk without 0xF0, then silence", {{read_end::deadline, {0x01}, 21ms}}, 2, {0x01}},
    };
    for (const row& r : rows) {
        fake_line line;
        line.cycles = r.cycles;
        vbyte sent{0x13}, received{0x00};
        line.run(sent, received);
        vbyte want_sent{0x13}, want_received{0x00};
        want_sent.resize(1 + r.sync_bytes, 0xF0);
        want_received.insert(want_received.end(), r.received.begin(), r.received.end());
        EXPECT_EQ(sent, want_sent) << r.name;
        EXPECT_EQ(received, want_received) << r.name;
    }
}

TEST(ResyncCycles, AFailedReadIsNotSilence)
{
    // The device went away after the first sync byte: the read fails, and the next sync
    // byte cannot be written.
    fake_line gone;
    gone.writes_that_work = 1;
    gone.cycles = {{read_end::failed, {}, 1ms}};
    vbyte sent, received;
    EXPECT_EQ(port_error_of([&] { gone.run(sent, received); }), err_no_port);
    EXPECT_EQ(sent, syncs(1));
    EXPECT_TRUE(received.empty());

    // Bytes that came before the failure are kept, and a 0xF0 among them ends nothing.
    fake_line cut;
    cut.cycles = {{read_end::failed, {0x55, 0xF0}, 3ms}};
    sent.clear();
    cut.run(sent, received);
    EXPECT_EQ(sent, syncs(2));
    EXPECT_EQ(received, (vbyte{0x55, 0xF0}));
}

TEST(ResyncCycles, GivesUpAtTheBound)
{
    struct row {
        const char* name;
        scripted_cycle every;
        std::size_t cycles;  // the first one that ends at or past 2 s is the last
    };
    const row rows[] = {
        {"a chattering peer", {read_end::deadline, {0xF0, 0x3C}, 21ms}, 96},
        {"reads that keep failing", {read_end::failed, {}, 110ms}, 19},
    };
    for (const row& r : rows) {
        fake_line line;
        line.otherwise = r.every;
        vbyte sent, received;
        line.run(sent, received);
        EXPECT_EQ(sent, syncs(r.cycles)) << r.name;
        EXPECT_EQ(received.size(), r.cycles * r.every.bytes.size()) << r.name;
        EXPECT_GE(line.clock, 5s + port_timing::resync_bound) << r.name;
    }
}
