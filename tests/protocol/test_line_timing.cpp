// SPDX-License-Identifier: GPL-3.0-or-later
// How long the engine waits for a reply that has begun, and the bytes still coming in
// before an exchange: on the virtual clock where that is exact, and over pseudo-terminals
// with the simulated supply where real bytes take real time (generous bounds).

#include <gtest/gtest.h>

#include <chrono>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"
#include "tests/support/Sim_port.h"

namespace {

using steady = std::chrono::steady_clock;

supply_config untimed_supply()
{
    supply_config cfg;
    cfg.bus_timered = false;
    return cfg;
}

double ms_since(steady::time_point t0)
{
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

} // namespace

// A reply that fills the first, capped read and then stops: the read ends 20 ms after
// its last byte, not 20 ms for every byte still missing.
TEST(reply_timing, AReplyThatStopsCostsTwentyMillisecondsMore)
{
    auto owned = std::make_unique<sim_port>(untimed_supply());
    sim_port* port = owned.get();
    ovax_protocol engine;
    engine.attach_port(std::move(owned));
    engine.set_modes(false, false);
    ASSERT_TRUE(engine.connect("sim"));
    vbyte nine(9, 0x41);
    ASSERT_EQ(engine.block_command(0x40, false, nine, 0), err_none);

    port->idle(100 * sim_ms);
    const sim_time before = port->now();
    vbyte got;
    EXPECT_EQ(engine.block_command(0x40, true, got, 238), err_none);
    EXPECT_EQ(got, vbyte(9, 0x41));
    const sim_time took = port->now() - before;
    // The 10 answers come at once after the request's two bytes; then 20 ms of silence.
    EXPECT_LT(took, 300 * sim_ms) << "took " << took / sim_ms << " ms";
}

// Over a pseudo-terminal: a reply that begins late and is cut short by the supply.
TEST(reply_timing_on_a_line, ALateShortReplyEndsSoonAfterItsLastByte)
{
    pty_supply sim(untimed_supply());
    ovax_protocol engine;
    engine.set_modes(false, false);
    engine.attach_port(std::make_unique<ovax_ser_com>());
    ASSERT_TRUE(engine.connect(sim.slave_path()));
    // A four-byte block held at 0x40: a read of 238 gets five bytes, 190 ms late.
    vbyte four{1, 2, 3, 4};
    ASSERT_EQ(engine.block_command(0x40, false, four, 0), err_none);
    sim.with_supply([](simulated_supply& s) { s.faults().delay = 190 * sim_ms; });

    const auto t0 = steady::now();
    vbyte got;
    EXPECT_EQ(engine.block_command(0x40, true, got, 238), err_none);
    const double ms = ms_since(t0);
    EXPECT_EQ(got, (vbyte{1, 2, 3, 4}));
    // About 215 ms: the reply's start, its bytes, 20 ms of silence. Waiting 20 ms for
    // each missing byte would take seconds.
    EXPECT_LT(ms, 1500.0);
}

// Bytes after every frame's answers, still arriving when the next exchange begins: they
// are taken as stray bytes, and the identification is the supply's own.
class stray_bytes_on_a_line : public testing::TestWithParam<bool> {};

TEST_P(stray_bytes_on_a_line, AreTakenUntilTheLineIsQuiet)
{
    const bool timers = GetParam();
    supply_config cfg;
    cfg.bus_timered = timers;
    cfg.faults.extra_bytes = 12;
    pty_supply_options o;
    o.line_rate = 9600;
    pty_supply sim(cfg, o);
    ovax_protocol engine;
    engine.set_modes(timers, timers);
    engine.attach_port(std::make_unique<ovax_ser_com>());
    std::vector<exchange_record> records;
    const subscription sub = engine.subscribe_records([&](const exchange_record& r) { records.push_back(r); });
    ASSERT_TRUE(engine.connect(sim.slave_path())) << "code " << int(engine.last_error);
    const supply_identity id = engine.identity();
    ASSERT_TRUE(id.complete());
    EXPECT_EQ(*id.firmware, 0x0105);
    EXPECT_EQ(id.model_bytes(), (vbyte{'O', 'V', '-', '1', '2', '0', '0'}));
    EXPECT_EQ(id.serial_bytes(), (vbyte{'S', 'I', 'M', '0', '0', '0', '0', '1'}));

    std::uint16_t w = 0;
    EXPECT_EQ(engine.word_command(0x3E, true, w), err_none);
    EXPECT_EQ(w, 0x0105);
    for (const exchange_record& r : records) {
        if (r.op != exchange_op::stray)
            continue;
        for (std::uint8_t b : r.bytes.third)
            EXPECT_EQ(b, 0xEE) << "only the extra bytes are stray";
    }
}

INSTANTIATE_TEST_SUITE_P(modes, stray_bytes_on_a_line, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "timed" : "untimed"; });
