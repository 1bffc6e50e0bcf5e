// SPDX-License-Identifier: GPL-3.0-or-later
// Registers of the simulated supply that move over time, and words it starts with.

#include <gtest/gtest.h>

#include "protocol/Ovax_proto.h"
#include "sim/Waveform.h"
#include "tests/support/Sim_port.h"

namespace {

// Checks what a --wave option turns into: first the values its shape gives at chosen times, then
// the messages of options that are refused, and last the words a simulated supply answers with.
// The first two tests call the parser alone and need no port. The last puts a parsed wave and
// plain starting words into one configuration, reads them through a connected engine and moves the
// simulated time on between reads.
struct wave_case {
    const char* option;
    sim_time at;
    std::uint16_t value;
};

TEST(waveform, shapes_at_their_times)
{
    // The ramp runs from 0 to 1000 in 1000 ms and starts over, so 1250 ms gives 250 again. The
    // sine's period is 2000 ms, so it peaks at 500 ms with 12000 + 500 and is lowest at 1500 ms.
    // The step changes at half its period of 100 ms. Negative values come out as 16-bit two's
    // complement, so -1 is 0xFFFF.
    const wave_case cases[] = {
        {"0x21=constant:12034", 123'456, 12034},
        {"0x21=constant:-1", 0, 0xFFFF},
        {"0x21=ramp:0:1000:1000", 0, 0},
        {"0x21=ramp:0:1000:1000", 250 * sim_ms, 250},
        {"0x21=ramp:0:1000:1000", 1250 * sim_ms, 250},
        {"0x21=sine:12000:500:2000", 0, 12000},
        {"0x21=sine:12000:500:2000", 500 * sim_ms, 12500},
        {"0x21=sine:12000:500:2000", 1500 * sim_ms, 11500},
        {"0x21=sine:0:100:2000", 1500 * sim_ms, 0xFF9C},  // -100
        {"0x21=step:10:20:100", 49 * sim_ms, 10},
        {"0x21=step:10:20:100", 50 * sim_ms, 20},
        {"0x21=constant:70000", 0, 0xFFFF},  // held to 16 bits
    };
    for (const auto& c : cases) {
        std::string error;
        const auto w = parse_wave_option(c.option, error);
        ASSERT_TRUE(w) << c.option << ": " << error;
        EXPECT_EQ(w->command, 0x21);
        EXPECT_EQ(w->wave.value_at(c.at), c.value) << c.option << " at " << c.at;
    }
    std::string error;
    const auto noise = parse_wave_option("0x21=noise:1000:50", error);
    ASSERT_TRUE(noise);
    bool moved = false;
    // Noise has no exact value to expect, so the bounds 1000 - 50 and 1000 + 50 are checked, and
    // that some time gives another value than time 0.
    for (sim_time t = 0; t < 100; ++t) {
        const std::uint16_t v = noise->wave.value_at(t * sim_ms);
        EXPECT_GE(v, 950);
        EXPECT_LE(v, 1050);
        moved = moved || v != noise->wave.value_at(0);
        EXPECT_EQ(v, noise->wave.value_at(t * sim_ms)) << "the same time, the same value";
    }
    EXPECT_TRUE(moved);
}

TEST(waveform, bad_options_say_why)
{
    // The messages are compared whole, so a change of wording in the parser has to be made here
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"0x21", "--wave needs CMD=SHAPE:VALUES, e.g. 0x21=sine:12000:500:2000"},
        {"0x121=constant:1", "--wave: '0x121' is not a command address (0 to 0xFF)"},
        {"0x21=square:1", "--wave: unknown shape 'square' (constant, ramp, sine, noise or step)"},
        {"0x21=sine:1:2", "--wave: sine takes sine:MIDDLE:AMPLITUDE:PERIOD_MS"},
        {"0x21=ramp:0:x:10", "--wave: 'x' is not a number"},
        {"0x21=step:0:1:0", "--wave: the period must be 1 to 86400000 ms"},
    };
    for (const auto& [option, message] : cases) {
        std::string error;
        EXPECT_FALSE(parse_wave_option(option, error)) << option;
        EXPECT_EQ(error, message);
    }
}

TEST(waveform, the_supply_answers_the_wave_and_its_seeded_words)
{
    supply_config cfg;
    cfg.bus_timered = false;
    std::string error;
    cfg.waves[0x21] = parse_wave_option("0x21=ramp:0:60000:60000", error)->wave;  // 1 per ms
    cfg.words[0x22] = 1500;
    cfg.words[0x3E] = 0x1234;  // a fixed command keeps its own answer
    auto port = std::make_unique<sim_port>(cfg);
    // The engine takes over the port, so this plain pointer is kept to move the simulated time; it
    // is good only while the engine holds the port.
    sim_port* p = port.get();
    ovax_protocol e;
    e.attach_port(std::move(port));
    e.set_modes(false, false);
    ASSERT_TRUE(e.connect("sim"));
    std::uint16_t a = 0, b = 0, seeded = 0, fw = 0;
    ASSERT_EQ(e.word_command(0x21, true, a), err_none);
    p->idle(500 * sim_ms);
    ASSERT_EQ(e.word_command(0x21, true, b), err_none);
    // At 1 per ms, 500 ms of idling adds 500, and the margin of 30 allows 30 ms more or less
    // between the reads. The ramp's 60000 ms are far off, so it does not start over and the later
    // read must be higher still.
    EXPECT_NEAR(b - a, 500, 30);
    e.word_command(0x21, false, a);  // a write does not stop a wave
    ASSERT_EQ(e.word_command(0x21, true, a), err_none);
    EXPECT_GT(a, b);
    ASSERT_EQ(e.word_command(0x22, true, seeded), err_none);
    EXPECT_EQ(seeded, 1500);
    ASSERT_EQ(e.word_command(0x3E, true, fw), err_none);
    EXPECT_EQ(fw, 0x0105);
}

}  // namespace
