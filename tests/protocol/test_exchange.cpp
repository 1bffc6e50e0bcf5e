// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "port/Ovax_ser_com.h"
#include "tests/protocol/Engine_fixture.h"

namespace {

// Timed word exchanges against scripted answers: the acknowledge and checksum rules.
struct timed_case {
    const char* name;
    bool read;
    bool checksums;
    std::deque<std::uint8_t> answers;
    // Expected return code. The rows give 0 for success, 1 for a checksum mismatch, 2 for a wrong
    // acknowledge and 4 for an answer that never comes.
    int error;
    vbyte first;   // everything the host sent, sync bytes of the recovery included
    vbyte second;  // the answers taken
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const timed_case& c, std::ostream* os) { *os << c.name; }

// A write answer must equal the offset of the byte it answers: in the third row offset 2 gets 0x05
// instead of 0x02, so the last data byte 0x12 is never sent and the sync byte 0xF0 follows. In a
// read only the first answer is an acknowledge; the rest are data, low byte first. A good read
// closes with 0xFF, a failed one with 0xF0 in its place.
const timed_case timed_cases[] = {
    {"write all acknowledged", false, false, {0x00, 0x01, 0x02, 0x03}, 0,
     {0x12, 0x00, 0x34, 0x12}, {0x00, 0x01, 0x02, 0x03}},
    {"write ended early by 0xFF", false, false, {0x00, 0xFF}, 0, {0x12, 0x00}, {0x00, 0xFF}},
    {"write with a wrong acknowledge", false, false, {0x00, 0x01, 0x05}, 2,
     {0x12, 0x00, 0x34, 0xF0}, {0x00, 0x01, 0x05}},
    {"write with checksum byte acknowledged", false, true, {0x00, 0x01, 0x02, 0x03, 0x04}, 0,
     {0x12, 0x00, 0x34, 0x12, 0x98}, {0x00, 0x01, 0x02, 0x03, 0x04}},
    {"read with a wrong first answer", true, false, {0x01}, 2, {0x13, 0xF0}, {0x01}},
    {"read answers after the first are data", true, false, {0x00, 0xFF, 0x12}, 0,
     {0x13, 0x00, 0x02, 0xFF}, {0x00, 0xFF, 0x12}},
    {"read with a good checksum", true, true, {0x00, 0x05, 0x01, 0x1B}, 0,
     {0x13, 0x00, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0x1B}},
    {"read with a wrong checksum sends no end byte", true, true, {0x00, 0x05, 0x01, 0x1C}, 1,
     {0x13, 0x00, 0x02, 0x03, 0xF0}, {0x00, 0x05, 0x01, 0x1C}},
    {"read with a missing answer", true, false, {0x00, 0x05}, 4, {0x13, 0x00, 0x02, 0xF0}, {0x00, 0x05}},
};

class TimedRules : public ScriptedEngine, public ::testing::WithParamInterface<timed_case> {};

} // namespace

TEST_P(TimedRules, ErrorAndRecord)
{
    const timed_case& c = GetParam();
    engine.set_modes(true, c.checksums);
    port->byte_answers = c.answers;
    // Taken only when an exchange fails and the recovery runs; on success this byte must not turn
    // up in the third record.
    port->resync_answers = {0xF0};
    port->read_results = {{0x77}};  // trailing bytes
    // Serves twice: as the word the write rows send (0x34, then 0x12) and as the marker that
    // failed reads must leave alone.
    std::uint16_t w = 0x1234;
    // Ties the checksum bytes typed into the table to the real function. A write's checksum covers
    // its whole frame; a read's covers the two request bytes and the two data bytes, but neither
    // the leading 0x00 answer nor the placeholders.
    ASSERT_EQ(ovax_protocol::crc8({0x12, 0x00, 0x34, 0x12}), 0x98);
    ASSERT_EQ(ovax_protocol::crc8({0x13, 0x00, 0x05, 0x01}), 0x1B);
    EXPECT_EQ(engine.word_command(0x00, c.read, w), c.error);
    EXPECT_EQ(engine.last_error, c.error);
    // Has to stop the test on failure, because front() on an empty log is undefined.
    ASSERT_EQ(engine.transaction_log.size(), 1u);
    const transaction& t = engine.transaction_log.front();
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(t.second, c.second);
    // The recovery's answers, then the trailing bytes.
    EXPECT_EQ(t.third, c.error ? vbyte({0xF0, 0x77}) : vbyte{0x77});
    EXPECT_EQ(port->resyncs, c.error ? 1 : 0);
    if (c.read) {
        // The good rows differ in their data: answers 0x05, 0x01 make 0x0105 and answers 0xFF,
        // 0x12 make 0x12FF.
        const std::uint16_t expected = c.error ? 0x1234 : c.checksums ? 0x0105 : 0x12FF;
        EXPECT_EQ(w, expected) << "a failed read leaves the caller's value";
    }
}

INSTANTIATE_TEST_SUITE_P(All, TimedRules, ::testing::ValuesIn(timed_cases), case_name<decltype(*std::begin(timed_cases))>);

TEST_F(ScriptedEngine, TimedWriteThatFailsIsRecordedAndRecovered)
{
    engine.set_modes(true, false);
    port->byte_answers = {0x00};
    // Counted from one: the address byte goes out and is answered with 0x00, then handing over the
    // command byte fails. The 0xF0 in the record below comes from the recovery.
    port->fail_write_at = 2;
    std::uint16_t w = 0x0001;
    EXPECT_EQ(engine.word_command(0x00, false, w), err_timeout);
    const transaction& t = engine.transaction_log.front();
    EXPECT_EQ(t.first, (vbyte{0x12, 0x00, 0xF0})) << "the byte whose hand-over failed is logged";
    EXPECT_EQ(t.second, vbyte{0x00});
}

// The same three answers would make the word 0x0105 without checksums. With them a fourth answer
// is required, so the exchange times out and the caller's value stays.
TEST_F(ScriptedEngine, ThreeAnswersInTheChecksumLayoutCarryNoTrustedWord)
{
    engine.set_modes(true, true);
    port->byte_answers = {0x00, 0x05, 0x01};  // the checksum byte never comes
    std::uint16_t w = 0xBEEF;
    EXPECT_EQ(engine.word_command(0x3E, true, w), err_timeout);
    EXPECT_EQ(w, 0xBEEF);
}

// Five commands share one engine, and their order matters: w carries over from one to the next,
// and the log is counted at the end.
TEST_F(ScriptedEngine, UntimedRules)
{
    // Checksums are switched on, yet the three-byte reply below is complete, since untimed frames
    // carry none.
    engine.set_modes(false, true);
    std::uint16_t w = 0xBEEF;

    port->read_results = {{0x00, 0x05, 0x01}};
    EXPECT_EQ(engine.word_command(0x3E, true, w), 0);
    EXPECT_EQ(w, 0x0105);

    port->read_results = {{0x00, 0x07}};  // short reply: not an error, no word
    EXPECT_EQ(engine.word_command(0x3E, true, w), 0);
    EXPECT_EQ(w, 0x0105);

    port->read_results = {};  // silence
    EXPECT_EQ(engine.word_command(0x3E, true, w), err_no_reply);
    EXPECT_TRUE(engine.transaction_log.back().second.empty());
    EXPECT_TRUE(engine.transaction_log.back().third.empty());

    // Relative to the writes already made, so that the next one fails however many came before.
    port->fail_write_at = port->writes + 1;
    port->read_results = {vbyte(25, 0xAA)};
    EXPECT_EQ(engine.word_command(0x00, false, w), err_no_reply);
    // The data bytes come from w, still 0x0105 after the short and the silent read. The whole
    // frame is logged although its write failed.
    EXPECT_EQ(engine.transaction_log.back().first, (vbyte{0x12, 0x00, 0x05, 0x01}));
    EXPECT_EQ(engine.transaction_log.back().third, vbyte(20, 0xAA)) << "up to 20 bytes after a failed write";

    port->read_results = {{0x00, 0x01, 0x02, 0x03}};
    EXPECT_EQ(engine.word_command(0x00, false, w), 0) << "a success clears the error";
    EXPECT_EQ(engine.transaction_log.size(), 5u) << "one transaction per command";
}

TEST_F(ScriptedEngine, ObserverGetsEachExchange)
{
    std::vector<transaction> seen;
    // The three arguments arrive in the order of the transaction's own fields, so the collected
    // copy can be compared with the log entry directly.
    engine.observer = [&](vbyte a, vbyte b, vbyte c) { seen.push_back({a, b, c}); };
    engine.set_modes(false, false);
    port->read_results = {{0x00, 0x01, 0x02}};
    std::uint16_t w = 0;
    engine.word_command(0x3E, true, w);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], engine.transaction_log.back());
}

TEST_F(ScriptedEngine, FailedRecoveryIsLoggedAndLeavesModesIntact)
{
    engine.set_modes(true, true);
    port->byte_answers = {0x07};  // wrong acknowledge, then the recovery cannot write
    port->resync_throw_at = 1;
    vbyte data;
    // Caught by hand, not with EXPECT_THROW, because the code inside the exception is checked too.
    // It differs from last_error: the exception tells of the recovery, last_error of the exchange
    // before it.
    try {
        engine.block_command(0x3F, true, data, 16);
        FAIL() << "the recovery's failure must reach the caller";
    } catch (const ovax_com_except& e) {
        EXPECT_EQ(e.code, err_no_port);
    }
    EXPECT_EQ(engine.last_error, err_ack) << "the exchange's own code stands";
    ASSERT_EQ(engine.transaction_log.size(), 1u) << "the bytes that went out are kept";
    EXPECT_EQ(engine.transaction_log.front().first, (vbyte{0x13, 0xF0}));
    EXPECT_EQ(engine.transaction_log.front().second, vbyte{0x07});
    // Both start as false, so the checks below pass only if get_modes really reports true.
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    EXPECT_TRUE(timers);
    EXPECT_TRUE(sums) << "checksums restored on the exception path";
}

// Connect gets past its own unanswered recovery and goes on to read the firmware word; the
// exception comes out of that read.
TEST_F(ScriptedEngine, ConnectRestoresChecksumsWhenTheRecoveryFails)
{
    engine.set_modes(true, true);
    port->resync_answers = {};  // connect's own recovery: silence
    port->resync_throw_at = 2;  // the firmware read's recovery fails
    EXPECT_THROW(engine.connect("script"), ovax_com_except);
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    EXPECT_TRUE(sums);
    // The read got no further than its address byte, which nobody answered; the sync byte of the
    // failing recovery is logged after it.
    EXPECT_EQ(engine.transaction_log.back().first, (vbyte{0x13, 0xF0}));
}

// Here connect's first recovery throws, before any command, so the single sync byte is the only
// traffic and still gets a transaction of its own.
TEST_F(ScriptedEngine, ConnectLogsSyncBytesOfAFailingRecovery)
{
    port->resync_throw_at = 1;
    EXPECT_THROW(engine.connect("script"), ovax_com_except);
    ASSERT_EQ(engine.transaction_log.size(), 1u);
    EXPECT_EQ(engine.transaction_log.front().first, vbyte{0xF0});
    EXPECT_FALSE(engine.is_open());
}

TEST(EngineWithoutPort, ExchangesTouchNothingAndReportTheMissingPort)
{
    for (bool timers : {true, false}) {
        // A new engine for each pass, so the log holds just the two commands of this pass.
        ovax_protocol engine;
        // Checksums are on in both passes, to show at the end that the block command leaves the
        // setting as it was even without a port.
        engine.set_modes(timers, true);
        vbyte data{0x41};
        EXPECT_EQ(engine.block_command(0x50, false, data, 0), err_no_port);
        std::uint16_t w = 0x1111;
        EXPECT_EQ(engine.word_command(0x3E, true, w), err_no_port);
        EXPECT_EQ(w, 0x1111);
        EXPECT_EQ(engine.transaction_log.size(), 2u);
        for (const transaction& t : engine.transaction_log)
            EXPECT_EQ(t, transaction{}) << "nothing went out, nothing came back";
        bool t1 = false, sums = false;
        engine.get_modes(t1, sums);
        EXPECT_TRUE(sums);
    }
}

TEST(EngineWithoutPort, ClosedPortIsNotReadAsAnAnswer)
{
    // A command after close must not report success with bytes that never arrived.
    ovax_protocol engine;
    // A port object is attached but never opened, unlike the test above, where the engine has none
    // at all.
    engine.attach_port(std::make_unique<ovax_ser_com>());
    engine.set_modes(true, false);
    std::uint16_t w = 0x2222;
    EXPECT_EQ(engine.word_command(0x3E, true, w), err_no_port);
    EXPECT_EQ(w, 0x2222);
    std::uint8_t b = 0x33;
    EXPECT_EQ(engine.eeprom_byte(0x10, true, b), err_no_port);
    EXPECT_EQ(b, 0x33);
    EXPECT_EQ(engine.transaction_log.back(), transaction{});
}

// A read length of zero throws before a byte is sent or a transaction logged. A block write may be
// empty, as its size comes from the data and not from the length argument.
TEST_F(ScriptedEngine, BlockReadOfNothingIsRefused)
{
    vbyte data{1, 2};
    EXPECT_THROW(engine.block_command(0x3F, true, data, 0), std::invalid_argument);
    EXPECT_TRUE(port->wire.empty());
    EXPECT_TRUE(engine.transaction_log.empty());
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    // No set_modes call precedes this, so it checks that the setting present from the start
    // survives the exception.
    EXPECT_TRUE(sums);
}

TEST_F(ScriptedEngine, LongBlockWriteIsNotCutShortAtOffset255)
{
    engine.set_modes(true, false);
    // Wraps from 255 to 0 as the expected acknowledges do. The answer at offset 255 is therefore
    // 0xFF, the value that ends a write early at other offsets; here it must count as an ordinary
    // acknowledge. The 300 data bytes follow address and command, hence 302 in all.
    std::uint8_t offset = 0;
    port->answer_for = [&](std::uint8_t) { return std::optional<std::uint8_t>(offset++); };
    vbyte text(300, 'x');
    EXPECT_EQ(engine.block_command(0x41, false, text, 0), 0);
    EXPECT_EQ(port->wire.size(), 302u) << "every byte goes out";
    EXPECT_EQ(engine.transaction_log.back().second.size(), 302u);
}
