// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "tests/protocol/Engine_fixture.h"

namespace {

// There is no untimed mode with checksums here, as untimed frames do not carry them.
enum class mode { untimed, timed, timed_checksums };
enum class op { word_read, word_write, block_read, block_write };

struct frame_case {
    const char* name;
    mode m;
    op o;
    // Wider than a byte on purpose, so that rows can set higher bits and show that they never
    // reach the wire.
    int address;
    int command;
    std::uint16_t word;  // word written
    vbyte block;         // block written
    // Only reads use it: the block write row with length 7 still sends just its three bytes.
    std::uint16_t length;  // block read length
    vbyte wire;
};

// Builds the timed frame for address 0x12, whose read form is 0x13. Each placeholder equals its
// own index in the frame. Length 1 skips the loop and gives 0x13, command, 0xFF; length 300 gives
// 299 placeholders and 302 bytes in all.
vbyte block_read_frame(std::uint8_t cmd, int length)
{
    vbyte f{0x13, cmd};
    for (int k = 2; k <= length; ++k)
        f.push_back(static_cast<std::uint8_t>(k & 0xFF));
    f.push_back(0xFF);
    return f;
}

void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

// A read sets the lowest address bit, turning 0x12 into 0x13. A write sends the low byte
// unchanged, so an odd address goes out as 0x13 too.
const frame_case cases[] = {
    {"untimed word write low byte first", mode::untimed, op::word_write, 0x12, 0x00, 0x1234, {}, 0, {0x12, 0x00, 0x34, 0x12}},
    {"untimed word read", mode::untimed, op::word_read, 0x12, 0x3E, 0, {}, 0, {0x13, 0x3E}},
    {"timed word write", mode::timed, op::word_write, 0x12, 0x00, 0x0001, {}, 0, {0x12, 0x00, 0x01, 0x00}},
    {"timed word read", mode::timed, op::word_read, 0x12, 0x3E, 0, {}, 0, {0x13, 0x3E, 0x02, 0xFF}},
    {"checksum word write", mode::timed_checksums, op::word_write, 0x12, 0x00, 0x0001, {}, 0, {0x12, 0x00, 0x01, 0x00, 0x5E}},
    {"checksum word read", mode::timed_checksums, op::word_read, 0x12, 0x3E, 0, {}, 0, {0x13, 0x3E, 0x02, 0x03, 0xFF}},
    {"only the address's low byte", mode::untimed, op::word_write, 0x112, 0x20, 0x0000, {}, 0, {0x12, 0x20, 0x00, 0x00}},
    {"only the address's low byte, read", mode::untimed, op::word_read, 0x112, 0x20, 0, {}, 0, {0x13, 0x20}},
    {"odd address looks like a read", mode::untimed, op::word_write, 0x13, 0x20, 0x0000, {}, 0, {0x13, 0x20, 0x00, 0x00}},
    {"only the command's low byte", mode::untimed, op::word_read, 0x12, 0x1A0, 0, {}, 0, {0x13, 0xA0}},
    {"block write has no checksum", mode::timed_checksums, op::block_write, 0x12, 0x50, 0, {0x41, 0x42, 0x43}, 7, {0x12, 0x50, 0x41, 0x42, 0x43}},
    {"empty block write", mode::timed, op::block_write, 0x12, 0x50, 0, {}, 0, {0x12, 0x50}},
    {"untimed block write", mode::untimed, op::block_write, 0x12, 0x50, 0, {0x00, 0xF0}, 0, {0x12, 0x50, 0x00, 0xF0}},
    {"block read of one byte", mode::timed_checksums, op::block_read, 0x12, 0x3F, 0, {}, 1, {0x13, 0x3F, 0xFF}},
    {"block read of 16 bytes", mode::timed, op::block_read, 0x12, 0x3F, 0, {}, 16, block_read_frame(0x3F, 16)},
    {"placeholders wrap at 256", mode::timed, op::block_read, 0x12, 0x3F, 0, {}, 300, block_read_frame(0x3F, 300)},
    {"untimed block read", mode::untimed, op::block_read, 0x12, 0x3F, 0, {}, 16, {0x13, 0x3F}},
};

class Frames : public ScriptedEngine, public ::testing::WithParamInterface<frame_case> {};

} // namespace

TEST_P(Frames, WireBytes)
{
    const frame_case& c = GetParam();
    engine.address = c.address;
    engine.set_modes(c.m != mode::untimed, c.m == mode::timed_checksums);
    const bool read = c.o == op::word_read || c.o == op::block_read;
    // Twenty zeros in a single read cover the longest untimed reply here, 1 + 16 bytes. They would
    // be wrong acknowledges for a timed write, but the untimed writes must still return 0.
    if (c.m == mode::untimed)
        port->read_results = {vbyte(20, 0x00)};
    else
        port->byte_answers = healthy_answers(c.wire, read);
    // The scripted checksum is worked out for address 0x12 and command 0x3E, so a new checksum
    // read row with other values needs its own answers.
    if (c.m == mode::timed_checksums && c.o == op::word_read) {
        // a valid checksum answer, so that the end byte goes out
        port->byte_answers = {0x00, 0x05, 0x01, ovax_protocol::crc8({0x13, 0x3E, 0x05, 0x01})};
    }

    // Copies, because the commands take their data by reference and reads overwrite it.
    std::uint16_t w = c.word;
    vbyte block = c.block;
    // Not a result any row expects, so an operation missing from the switch fails the check below.
    int r = -1;
    switch (c.o) {
    case op::word_read: r = engine.word_command(c.command, true, w); break;
    case op::word_write: r = engine.word_command(c.command, false, w); break;
    // The cast already drops the command's high bits, so only the word rows can show that the
    // engine does so itself.
    case op::block_read: r = engine.block_command(static_cast<std::uint8_t>(c.command), true, block, c.length); break;
    case op::block_write: r = engine.block_command(static_cast<std::uint8_t>(c.command), false, block, c.length); break;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(port->wire, c.wire);
    ASSERT_EQ(engine.transaction_log.size(), 1u);
    EXPECT_EQ(engine.transaction_log.front().first, c.wire);
    // A write must hand the caller's data back unchanged.
    if (c.o == op::word_write || c.o == op::block_write) {
        EXPECT_EQ(w, c.word);
        EXPECT_EQ(block, c.block);
    }
    if (c.o == op::block_read && c.length == 300) {
        // Checked as a literal, independently of the helper that built the expected frame: the
        // placeholder at index 256 has wrapped to zero.
        EXPECT_EQ(port->wire[256], 0x00);
    }
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    EXPECT_EQ(timers, c.m != mode::untimed);
    // Matters most for the block rows, whose frames go without a checksum while the setting is on.
    EXPECT_EQ(sums, c.m == mode::timed_checksums) << "checksums must be restored";
}

INSTANTIATE_TEST_SUITE_P(All, Frames, ::testing::ValuesIn(cases), case_name<decltype(*std::begin(cases))>);
