// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "tests/port/Port_contract.h"
#include "tests/support/Test_util.h"

using steady = test_clock;

namespace {

// The supply's firmware word 0x0105 read with a bus-timered frame: each byte is answered
// by one (acknowledge, low, high, CRC-8 over 13 3E 05 01); the end byte 0xFF is not.
const vbyte firmware_request{0x13, 0x3E, 0x02, 0x03};
const vbyte firmware_answers{0x00, 0x05, 0x01, 0xD6};

} // namespace

TEST_P(PortContract, FailedOpenIsClosedAndQuietThenAGoodNameOpens)
{
    // A port that has never been opened stays usable. Each call here must leave it in the same
    // quiet state, so the calls can follow one another on this one object.
    ovax_ser_com port;
    EXPECT_EQ(port.port_kind(), "COM");
    EXPECT_EQ(port.aux_query(), 0);
    for (const std::string& bad : {std::string(), lines->missing()}) {
        EXPECT_FALSE(port.open(bad)) << bad;
        EXPECT_FALSE(port.is_opened());
        EXPECT_EQ(port.native_handle(), -1);
        EXPECT_EQ(port.open_error().reason, open_reason::no_such_device) << bad;
    }
    // On a closed port writes are dropped and reads come back empty. resync below is the call that
    // throws.
    EXPECT_NO_THROW(port.write_byte(0x12));
    EXPECT_NO_THROW(port.write({1, 2, 3}));
    EXPECT_TRUE(port.read(5).empty());
    EXPECT_NO_THROW(port.close());
    // Filled beforehand with marker bytes, so the comparisons after the catch show that resync
    // threw before it touched either vector.
    vbyte sent{0xAA}, received{0xBB};
    try {
        port.resync(sent, received);
        FAIL() << "resync on a closed port must throw";
    } catch (const ovax_com_except& e) {
        EXPECT_EQ(e.code, err_no_port);
    }
    EXPECT_EQ(sent, vbyte{0xAA});
    EXPECT_EQ(received, vbyte{0xBB});

    const std::string name = lines->supply();
    // The system would open the part before the NUL: a device other than the one named.
    EXPECT_FALSE(port.open(name + std::string("\0junk", 5)));
    EXPECT_FALSE(port.is_opened());
    EXPECT_EQ(port.open_error().reason, open_reason::no_such_device);
    EXPECT_TRUE(port.open(name));
    EXPECT_EQ(port.open_error().reason, open_reason::none);
    EXPECT_TRUE(port.open(name)) << "opening the same name again must close the old device first";
    EXPECT_TRUE(port.is_opened());
    // The supply answers the sync byte 0xF0 with itself, so this shows that the reopened line
    // carries data and is not merely marked open.
    EXPECT_EQ(port.transfer_byte(0xF0), 0xF0);
    port.close();
    EXPECT_FALSE(port.is_opened());
    EXPECT_NO_THROW(port.close());
    EXPECT_TRUE(port.open(name)) << "a closed port must be free to open again";
}

TEST_P(PortContract, ByteByByteFrameAgainstTheSupply)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->supply()));
    vbyte answers;
    // One byte goes out and its answer comes back before the next is sent: 0x13 gives 0x00, 0x3E
    // gives 0x05, 0x02 gives 0x01 and 0x03 gives the CRC 0xD6.
    for (std::uint8_t b : firmware_request)
        answers.push_back(port.transfer_byte(b));
    EXPECT_EQ(answers, firmware_answers);
    port.write_byte(0xFF);
    EXPECT_TRUE(port.read(1).empty()) << "the end byte is not answered";
}

TEST_P(PortContract, ShortReadEndsAfterTheSilenceBetweenBytes)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->supply()));
    // Three request bytes bring three answers, so the read for 10 below stays seven short and can
    // end only on silence.
    port.write({firmware_request.begin(), firmware_request.begin() + 3});
    auto t0 = steady::now();
    EXPECT_EQ(port.read(10), (vbyte{firmware_answers.begin(), firmware_answers.begin() + 3}));
    long took = elapsed_ms(t0);
    // The lower bound shows that the read did wait for a further byte. A whole read of 10 is
    // allowed 20 * 10 + 10 = 210 ms, so staying under 200 shows that the gap ended it.
    EXPECT_GE(took, 20);
    EXPECT_LT(took, 200) << "far below the 210 ms of the whole read";

    // A read for far more than arrives holds what arrived, not room for what it asked.
    port.write({firmware_request.begin(), firmware_request.begin() + 2});
    // At this count a bound of 20 * n + 10 ms no longer fits an int, and reserving n bytes up
    // front would take 2 GiB. The capacity check below allows at most 1 MiB. The answers begin
    // again at 0x00, so the supply has dropped the unfinished frame from above.
    vbyte two = port.read(std::numeric_limits<int>::max());
    EXPECT_EQ(two, (vbyte{firmware_answers.begin(), firmware_answers.begin() + 2}));
    EXPECT_LE(two.capacity(), std::size_t{1} << 20);
}

TEST_P(PortContract, WaitingBytesAreTakenWithoutWaiting)
{
    ovax_ser_com closed;
    EXPECT_TRUE(closed.read_waiting().empty());

    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->supply()));
    auto t0 = steady::now();
    EXPECT_TRUE(port.read_waiting().empty());
    EXPECT_LT(elapsed_ms(t0), 20) << "a quiet line gives nothing at once, not after a time-out";

    // Answers left on the line, as an earlier exchange that read too little leaves them.
    port.write({firmware_request.begin(), firmware_request.begin() + 3});
    const vbyte left{firmware_answers.begin(), firmware_answers.begin() + 3};
    vbyte taken;
    // The answers may arrive in several pieces and read_waiting does not wait for them, so the
    // loop keeps asking and collects. The two-second limit turns a lost byte into a failed
    // comparison instead of an endless loop.
    for (auto until = steady::now() + std::chrono::seconds(2); taken.size() < left.size() && steady::now() < until;)
        for (std::uint8_t b : port.read_waiting())
            taken.push_back(b);
    EXPECT_EQ(taken, left);
    EXPECT_TRUE(port.read_waiting().empty());
    // Unlike read_waiting, read(1) waits a little, so it would also catch a byte that arrives
    // late.
    EXPECT_TRUE(port.read(1).empty()) << "nothing was left behind";
}

TEST_P(PortContract, ADeviceThatVanishesDuringARecoveryFailsIt)
{
    const std::string name = lines->vanishing();
    // An empty name means that this kind of line cannot play a supply that hangs up.
    if (name.empty())
        GTEST_SKIP() << GetParam().name << ": no supply that hangs up";
    ovax_ser_com port;
    ASSERT_TRUE(port.open(name));
    vbyte sent, received;
    auto t0 = steady::now();
    EXPECT_EQ(port_error_of([&] { port.resync(sent, received); }), err_no_port)
        << "the next sync byte cannot be written: the recovery must throw";
    EXPECT_LT(elapsed_ms(t0), 1000) << "ends when the line goes, not at the recovery's bound";
    // Both vectors are filled as the recovery goes along, so they stay readable after the throw
    // and hold only what really passed.
    EXPECT_EQ(sent, vbyte{0xF0}) << "the first sync byte went out, the second could not";
    EXPECT_TRUE(received.empty());
}

TEST_P(PortContract, EveryByteValuePassesBothWays)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->supply()));
    // A write of all 256 values to command 0x40: the supply answers each byte with its
    // offset in the frame, so the answers hold every value too.
    vbyte frame{0x12, 0x40};
    vbyte offsets;
    // The frame has 258 bytes, two of header and 256 of data, and each gets an answer. The offset
    // is cut to eight bits, so the last two answers, for offsets 256 and 257, are 0 and 1.
    for (int i = 0; i < 256 + 2; ++i) {
        if (i < 256)
            frame.push_back(static_cast<std::uint8_t>(i));
        offsets.push_back(static_cast<std::uint8_t>(i & 0xFF));
    }
    // 300 is more than the 258 answers due, so a surplus byte would show up in the comparison
    // instead of staying on the line.
    EXPECT_EQ(port.write_read(frame, 300), offsets);
    EXPECT_TRUE(port.read(1).empty()) << "nothing after the answers; the write ends on silence";

    // Read the block back: acknowledge, then one stored byte per further byte.
    vbyte request{0x13, 0x40};
    // 0x13 brings the acknowledge, and 0x40 with the 255 filler bytes brings the 256 stored ones:
    // 257 bytes each way.
    request.resize(257, 0x00);
    vbyte expected{0x00};
    for (int i = 0; i < 256; ++i)
        expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(port.write_read(request, 300), expected);
    port.write({});
    EXPECT_TRUE(port.read(1).empty()) << "an empty write sends nothing";
}

TEST_P(PortContract, ReadTimeOutsOnASilentLine)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->silent()));
    for (int n : {1, 5, 10}) {
        // The time allowed grows with the count: 30 ms for 1 byte, 110 ms for 5 and 210 ms for 10.
        // A silent line must use all of it, give or take the tolerances below.
        const long bound = 20 * n + 10;
        auto t0 = steady::now();
        EXPECT_TRUE(port.read(n).empty());
        long took = elapsed_ms(t0);
        EXPECT_GE(took, bound - 1) << n << " bytes";
        EXPECT_LT(took, bound + 150) << n << " bytes";
    }
    auto t0 = steady::now();
    try {
        // read_byte has no empty result to return, so it reports silence by throwing, where
        // read(1) gives an empty vector.
        port.read_byte();
        FAIL() << "read_byte on a silent line must time out";
    } catch (const ovax_com_except& e) {
        EXPECT_EQ(e.code, err_timeout);
        EXPECT_STREQ(e.what(), "COM device has timed out at 2 seconds delay.");
    }
    EXPECT_GE(elapsed_ms(t0), 29);
    EXPECT_TRUE(port.read(0).empty());
}

TEST_P(PortContract, ResyncEndsOnTheSupplysSyncByteOrOnSilence)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->supply()));
    // The vectors start with a byte each to show that resync appends to them and keeps what the
    // caller had recorded.
    vbyte sent{0x13}, received{0x00};
    port.resync(sent, received);
    EXPECT_EQ(sent, (vbyte{0x13, 0xF0}));
    EXPECT_EQ(received, (vbyte{0x00, 0xF0}));

    ovax_ser_com quiet;
    ASSERT_TRUE(quiet.open(lines->silent()));
    sent.clear();
    received.clear();
    auto t0 = steady::now();
    quiet.resync(sent, received);
    long took = elapsed_ms(t0);
    EXPECT_EQ(sent, vbyte{0xF0});
    EXPECT_TRUE(received.empty());
    // On silence one sync byte is sent and the wait lasts about 110 ms, the same as a silent read
    // of 5 bytes, less 1 ms of tolerance.
    EXPECT_GE(took, 109);
    EXPECT_LT(took, 300);
}

TEST_P(PortContract, ResyncGivesUpOnAChatteringSupply)
{
    ovax_ser_com port;
    ASSERT_TRUE(port.open(lines->chatter()));
    vbyte sent, received;
    auto t0 = steady::now();
    // This supply follows each echoed sync byte with 0x3C, so the line never falls quiet. resync
    // must then return by itself after two to three seconds, without throwing.
    port.resync(sent, received);
    long took = elapsed_ms(t0);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 3000);
    // Guards the checks below against passing on an almost empty record.
    ASSERT_GT(sent.size(), 5u);
    EXPECT_EQ(sent, vbyte(sent.size(), 0xF0));
    // Must stay an ASSERT: the loop reads received[i + 1], which needs an even size.
    ASSERT_EQ(received.size(), 2 * sent.size());
    for (std::size_t i = 0; i < received.size(); i += 2)
        EXPECT_EQ((vbyte{received[i], received[i + 1]}), (vbyte{0xF0, 0x3C})) << "cycle " << i / 2;
}
