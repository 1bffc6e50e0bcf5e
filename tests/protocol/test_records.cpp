// SPDX-License-Identifier: GPL-3.0-or-later
// Stray bytes found on the line before an exchange, the bus-timer switch's
// read-modify-write, and the record the engine hands out for every log entry.

#include <gtest/gtest.h>

#include "tests/protocol/Engine_fixture.h"

namespace {

// Runs the engine against a scripted port and compares three views of each exchange: the record
// handed to the subscriber, the entry in transaction_log and, for the switch cases, the bytes on
// the wire. The fixture's callback copies records into a vector that keeps growing until a test
// clears it. A test therefore scripts the answers, runs a command, then indexes records and log
// from zero. The switch tests at the end are driven by a table and use the scripted port without
// the subscription.
class RecordedEngine : public ScriptedEngine {
protected:
    RecordedEngine()
    {
        // ASSERT_FALSE returns from the function it stands in, so it needs this void lambda. On an
        // empty log it leaves before back() is called, and the record is not kept.
        sub = engine.subscribe_records([this](const exchange_record& r) {
            // Handed out as the entry is appended: the two are the same bytes.
            ASSERT_FALSE(engine.transaction_log.empty());
            EXPECT_EQ(r.bytes, engine.transaction_log.back());
            records.push_back(r);
        });
    }
    std::vector<exchange_record> records;
    // Declared after records, so it is destroyed before the vector its callback appends to.
    subscription sub;
};

} // namespace

TEST_F(RecordedEngine, StrayBytesAreLoggedOnTheirOwnBeforeTheExchange)
{
    for (bool timers : {true, false}) {
        SCOPED_TRACE(timers ? "bus timers" : "untimed");
        // Both passes index from zero, so the first pass must leave nothing behind.
        engine.transaction_log.clear();
        records.clear();
        engine.set_modes(timers, false);
        port->waiting = {{0xEE, 0xEE, 0xEE}};
        if (timers)
            port->byte_answers = {0x00, 0x05, 0x01};
        else
            port->read_results = {{0x00, 0x05, 0x01}};
        std::uint16_t w = 0;
        // The three answers are one for the command byte, then the low and the high data byte:
        // 0x05 and 0x01 give 0x0105. Had a stray 0xEE been taken for an answer, the word would
        // differ.
        EXPECT_EQ(engine.word_command(0x3E, true, w), err_none);
        EXPECT_EQ(w, 0x0105) << "the stray bytes are not taken for the answers";
        ASSERT_EQ(engine.transaction_log.size(), 2u);
        // Stray bytes go in the third member; the first two stay empty because no request belongs
        // to them.
        EXPECT_EQ(engine.transaction_log[0], (transaction{{}, {}, {0xEE, 0xEE, 0xEE}}));
        EXPECT_EQ(engine.transaction_log[1].second, (vbyte{0x00, 0x05, 0x01}));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].op, exchange_op::stray);
        EXPECT_EQ(records[1].op, exchange_op::word_read);
        // The stray entry takes a number of its own, with no gap before the exchange that found
        // it.
        EXPECT_EQ(records[1].number, records[0].number + 1);
    }
    // A quiet line adds nothing.
    engine.transaction_log.clear();
    // The loop's last pass left the engine untimed, so the reply is scripted as one whole read.
    port->read_results = {{0x00, 0x05, 0x01}};
    std::uint16_t w = 0;
    engine.word_command(0x3E, true, w);
    EXPECT_EQ(engine.transaction_log.size(), 1u);
}

TEST_F(RecordedEngine, RecordsNameTheOperationItsArgumentsModesAndOutcome)
{
    engine.set_modes(true, true);
    // EEPROM byte write at 0x10: select, fetch the word, write it back changed.
    const std::uint8_t crc = ovax_protocol::crc8({0x13, 0xA1, 0xAB, 0xCD});
    // The lambda is mutable so that n survives from call to call and walks through the 14 answers
    // in order. In a write, each byte is answered with its index, 0 to 4; in the fetch, the
    // answers carry the word's low byte, its high byte and the checksum over request and data.
    port->answer_for = [n = 0, crc](std::uint8_t) mutable -> std::optional<std::uint8_t> {
        // select (a write of 5 bytes), the fetch (4 answers), the write (5 bytes)
        const std::uint8_t a[] = {0, 1, 2, 3, 4, 0x00, 0xAB, 0xCD, crc, 0, 1, 2, 3, 4};
        return n < 14 ? std::optional<std::uint8_t>(a[n++]) : std::nullopt;
    };
    std::uint8_t b = 0x7E;
    ASSERT_EQ(engine.eeprom_byte(0x10, false, b), err_none);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].op, exchange_op::eeprom_select);
    EXPECT_EQ(records[0].command, 0xA0);
    EXPECT_EQ(records[0].value, 0x0010);
    // The fetch is a read, yet it is recorded under the operation it serves.
    EXPECT_EQ(records[1].op, exchange_op::eeprom_byte_write);
    EXPECT_TRUE(records[1].value_valid);
    EXPECT_EQ(records[1].value, 0xCDAB) << "the word fetched";
    // The low byte fetched, 0xAB, is expected in the high half, and the caller's 0x7E in the low
    // half.
    EXPECT_EQ(records[2].value, 0xAB7E) << "the word written";
    for (const exchange_record& r : records) {
        EXPECT_EQ(r.eeprom_address, 0x10);
        EXPECT_EQ(r.context, exchange_context::command);
        EXPECT_TRUE(r.bus_timers && r.checksums && r.crc_checksum);
        EXPECT_EQ(r.result, err_none);
        // Only the order is checked, as scripted answers have no fixed timing; equal times are
        // allowed.
        EXPECT_GE(r.first_answer_us, 0);
        EXPECT_LE(r.first_answer_us, r.last_answer_us);
        EXPECT_LE(r.last_answer_us, r.end_us);
        EXPECT_GE(r.max_gap_us, 0);
    }
    EXPECT_LE(records[0].start_us, records[2].start_us);

    // A failed exchange: its recovery and the code.
    records.clear();
    // This function has used up its 14 answers and would return none, so it is removed before
    // byte_answers is filled.
    port->answer_for = nullptr;
    // The second byte sent should be answered with its index, 1; the 0x07 makes it err_ack.
    port->byte_answers = {0x00, 0x07};
    // One answer ends the recovery at once, hence one cycle and one byte below.
    port->resync_answers = {0xF0};
    vbyte text = {'a', 'b'};
    EXPECT_EQ(engine.block_command(0x41, false, text, 0), err_ack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].op, exchange_op::block_write);
    EXPECT_EQ(records[0].length, 2);
    // Checksums are still switched on in the engine from the start of the test; the record tells
    // what this exchange used.
    EXPECT_FALSE(records[0].checksums) << "a block goes without checksums";
    EXPECT_EQ(records[0].result, err_ack);
    EXPECT_EQ(records[0].recovery_cycles, 1);
    EXPECT_EQ(records[0].recovery_bytes, 1);
}

TEST_F(RecordedEngine, ConnectAndScanMarkTheirRecords)
{
    engine.set_modes(false, false);
    // The identification's reply comes in two reads: the first waits no longer than
    // the line time of its request plus 210 ms, and takes 10 bytes.
    port->read_results = {{0x00, 0x05, 0x01}, {0x00, 0x05, 0x01}, vbyte(10, 0x41), vbyte(7, 0x41)};
    ASSERT_TRUE(engine.connect("COM3"));
    // The identification's two reads, 10 + 7 bytes, share the one record at index 3.
    ASSERT_EQ(records.size(), 4u) << "resync, firmware, then the refresh's firmware and identification";
    EXPECT_EQ(records[0].op, exchange_op::connect_resync);
    EXPECT_EQ(records[0].recovery_cycles, 1);
    EXPECT_EQ(records[1].op, exchange_op::firmware);
    EXPECT_EQ(records[3].op, exchange_op::identification);
    for (const exchange_record& r : records)
        EXPECT_EQ(r.context, exchange_context::connect);
    // Each record matched the log's last entry when it arrived, yet only two of the four entries
    // remain, so after a connect the indexes of records and log no longer correspond.
    EXPECT_EQ(engine.transaction_log.size(), 2u) << "the refresh's own two, as before";

    records.clear();
    port->open_result = false;
    engine.scan_ports();
    port->open_result = true;
    std::uint16_t w = 0;
    port->read_results = {{0x00, 0x05, 0x01}};
    // The result is ignored: this only puts a connect, after a scan, ahead of the command whose
    // context is checked.
    engine.connect("COM1");
    records.clear();
    engine.word_command(0x3E, true, w);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].context, exchange_context::command) << "the context ends with its operation";
}

// The bus-timer switch: the mode word read, bit 0 changed, written back; nothing
// written unless the whole word came back.
struct switch_case {
    const char* name;
    bool timers;
    bool checksums;
    bool on;
    std::deque<std::uint8_t> byte_answers;  // bus-timered
    std::deque<vbyte> read_results;         // untimed
    // Expected both as the return value and in last_error.
    int result;
    vbyte wire;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// switch_case.
void PrintTo(const switch_case& c, std::ostream* os) { *os << c.name; }

std::uint8_t crc(const vbyte& b) { return ovax_protocol::crc8(b); }

// In the first row the mode word arrives as 0x81, 0x12, which is 0x1281; clearing bit 0 gives
// 0x1280, sent as 0x80, 0x12. The 0xFF after a good timed read has no scripted answer: that row
// sends 10 bytes and lists 9 answers. The bad-checksum row ends before the 0xFF.
const switch_case switch_cases[] = {
    {"timed with checksums clears bit 0", true, true, false,
     {0x00, 0x81, 0x12, crc({0x13, 0x00, 0x81, 0x12}), 0, 1, 2, 3, 4}, {}, err_none,
     {0x13, 0x00, 0x02, 0x03, 0xFF, 0x12, 0x00, 0x80, 0x12, crc({0x12, 0x00, 0x80, 0x12})}},
    {"timed without checksums sets bit 0", true, false, true, {0x00, 0x80, 0x12, 0, 1, 2, 3}, {}, err_none,
     {0x13, 0x00, 0x02, 0xFF, 0x12, 0x00, 0x81, 0x12}},
    {"untimed sets bit 0", false, false, true, {}, {{0x00, 0x00, 0x00}, {0x00, 0x01, 0x02, 0x03}}, err_none,
     {0x13, 0x00, 0x12, 0x00, 0x01, 0x00}},
    {"untimed short reply writes nothing", false, false, true, {}, {{0x00, 0x00}}, err_no_reply, {0x13, 0x00}},
    {"untimed silence writes nothing", false, true, true, {}, {}, err_no_reply, {0x13, 0x00}},
    {"timed bad checksum writes nothing", true, true, true, {0x00, 0x80, 0x12, 0x00}, {}, err_crc,
     {0x13, 0x00, 0x02, 0x03}},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base.
class BusTimerSwitch : public ScriptedEngine, public ::testing::WithParamInterface<switch_case> {};

TEST_P(BusTimerSwitch, SendsTheWindowsBytes)
{
    const switch_case& c = GetParam();
    engine.set_modes(c.timers, c.checksums);
    port->byte_answers = c.byte_answers;
    port->read_results = c.read_results;
    EXPECT_EQ(engine.set_supply_bus_timers(c.on), c.result);
    EXPECT_EQ(engine.last_error, c.result);
    // Comparing the whole wire also proves that no write follows a failed read.
    EXPECT_EQ(port->wire, c.wire);
    bool timers = false, sums = false;
    // Only the supply is switched, so a caller must follow a success with set_modes to talk in the
    // new mode.
    engine.get_modes(timers, sums);
    EXPECT_EQ(timers, c.timers) << "the engine's own modes are the caller's business";
    EXPECT_EQ(sums, c.checksums);
}

INSTANTIATE_TEST_SUITE_P(All, BusTimerSwitch, ::testing::ValuesIn(switch_cases),
                         case_name<decltype(*std::begin(switch_cases))>);
