// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "protocol/Commands.h"
#include "trace/Exchange_decode.h"
#include "tests/trace/Records.h"

using namespace test_records;

namespace {

// Finds a field by its label; the first match counts. A label that is not there gives "(absent)",
// so the table can demand that a field is missing, which an empty text could not tell from a field
// without text.
std::string field(const decoded_exchange& d, const std::string& label)
{
    for (const auto& f : d.fields())
        if (f.label == label)
            return f.text;
    return "(absent)";
}

// One row of the table below: a record and the texts its decode must show. The fields are compared
// as whole texts, the explanation only in part, so a row can name the sentence that matters to it.
struct decode_case {
    // Also becomes the test's name in GoogleTest, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    exchange_record record;
    const char* command;     // field "Command"
    const char* value;       // field "Value" (or "Bytes" of stray records)
    const char* checksum;    // field "Checksum"
    const char* ack;         // field "Acknowledge"
    const char* result;      // field "Result"
    const char* explanation; // a part of the explanation
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// `decode_case`. Without it a failing row would be printed as raw bytes of the struct.
void PrintTo(const decode_case& c, std::ostream* os)
{
    *os << c.name;
}

// 17 bytes: the acknowledge 0x00, eight bytes of model and eight of serial number. "OV-1200" has
// seven characters and a zero byte fills its eighth place, which the decoded text must not show.
const vbyte ident_answers = {0x00, 'O', 'V', '-', '1', '2', '0', '0', 0x00, 'S', 'I', 'M', '0', '0', '0', '0', '1'};

// Builds the request that matches `ident_answers`. After the address byte and the command come the
// offsets 2 to 16 and a closing 0xFF, 18 bytes in all. Each byte but the closing one draws one
// answer, which gives the 17 answers.
vbyte ident_frame()
{
    vbyte f = {0x13, 0x3F};
    for (std::uint8_t k = 2; k <= 16; ++k)
        f.push_back(k);
    f.push_back(0xFF);
    return f;
}

// Takes the record by value and returns it, like `recovered` and `timed`, so these helpers can be
// nested inside one table row.
exchange_record with_eeprom(exchange_record r, std::int16_t address)
{
    r.eeprom_address = address;
    return r;
}

exchange_record with_length(exchange_record r, std::uint16_t length)
{
    r.length = length;
    return r;
}

// Sets the value together with `value_valid`. Write rows without it, such as `untimed_write`,
// still expect a value: there it can be read from the bytes sent.
exchange_record with_value(exchange_record r, std::uint16_t value)
{
    r.value = value;
    r.value_valid = true;
    return r;
}

// Reply lengths follow the modes: a word read expects 4 bytes with a checksum (acknowledge, two
// data, checksum) and 3 without; a block read expects its length plus one. The additive checksum
// brings the sum of address byte, command and data to 0 modulo 256: 0x13 + 0x3E + 0x31 + 0x32 =
// 0xB4, and 0x100 - 0xB4 = 0x4C. Additive records have their revision read as a "U" model's, which
// is why the word 0x0105 gives 05.01 in one row and 213.-48 in another.
const decode_case cases[] = {
    {"crc8_read_good", make(exchange_op::firmware, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}),
     "0x3E firmware revision", "0x0105 (261): revision 05.01", "CRC-8 0xD6 OK", "all answers as expected", "OK",
     "Completed."},
    {"additive_read_u_model",
     make(exchange_op::firmware, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x31, 0x32, 0x4C}, {}, 0, additive),
     "0x3E firmware revision", "0x3231 (12849): revision 01.02", "additive 0x4C OK", "all answers as expected", "OK",
     "Completed."},
    {"crc8_read_bad",
     recovered(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xF0}, {0x00, 0x05, 0x01, 0xD7}, {0xF0},
                    err_crc),
               1, 1),
     "0x3E firmware revision", "0x0105 (261): revision 05.01, not trusted: checksum bad",
     "CRC-8 bad: expected 0xD6, received 0xD7", "all answers as expected",
     "code 1: CRC checksum on received packet was not valid.",
     "The reply's checksum byte was 0xD7 where CRC-8 gives 0xD6"},
    {"additive_read_bad",
     recovered(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xF0}, {0x00, 0x05, 0x01, 0xAA}, {0xF0},
                    err_crc, additive),
               1, 1),
     "0x3E firmware revision", "0x0105 (261): revision 213.-48, not trusted: checksum bad",
     "additive bad: expected 0xA9, received 0xAA", "all answers as expected",
     "code 1: CRC checksum on received packet was not valid.", "the supply answered 0xF0, the link is in step again"},
    {"read_without_checksum",
     make(exchange_op::word_read, 0x00, {0x13, 0x00, 0x02, 0xFF}, {0x00, 0x01, 0x00}, {}, 0, no_checksums),
     "0x00 supply modes", "0x0001 (1): bus-timered mode", "none", "all answers as expected", "OK", "Completed."},
    {"write_with_checksum",
     with_value(make(exchange_op::word_write, 0x00, {0x12, 0x00, 0x00, 0x00, 0x4B}, {0x00, 0x01, 0x02, 0x03, 0x04}),
                0),
     "0x00 supply modes", "0x0000 (0): non-bus-timered mode", "CRC-8 0x4B sent", "all answers as expected", "OK",
     "Completed."},
    {"untimed_write", make(exchange_op::word_write, 0x00, {0x12, 0x00, 0x01, 0x00}, {0x00, 0x01, 0x02, 0x03}, {}, 0, untimed),
     "0x00 supply modes", "0x0001 (1): bus-timered mode", "none", "(absent)", "OK", "Completed."},
    {"write_stopped_early",
     with_value(make(exchange_op::word_write, 0x00, {0x12, 0x00, 0x01}, {0x00, 0x01, 0xFF}), 1), "0x00 supply modes",
     "0x0001 (1): bus-timered mode, not sent in full", "CRC-8 not sent", "stopped by the supply with 0xFF at byte 2",
     "OK", "The supply ended the write early with 0xFF at byte 2"},
    {"read_refused",
     recovered(make(exchange_op::word_read, 0x3E, {0x13, 0xF0}, {0x80}, {0xF0}, err_ack), 1, 1),
     "0x3E firmware revision",
     "no word: the reply has 1 byte of 4", "CRC-8 missing", "byte 0 (0x13) answered 0x80, expected 0x00",
     "code 2: Invalid acknowledge recieved from power supply.",
     "The supply answered the address byte 0x13 with 0x80, not the acknowledge 0x00"},
    {"timed_out_silent",
     recovered(make(exchange_op::word_read, 0x3E, {0x13, 0xF0}, {}, {}, err_timeout), 1, 0),
     "0x3E firmware revision",
     "no word: the reply has 0 bytes of 4", "CRC-8 missing", "byte 0 (0x13) got no answer",
     "code 4: COM device has timed out at 2 seconds delay.",
     "No answer came to byte 0 (0x13) in time: the supply is silent, has hung up, or answers too late. The link "
     "recovery sent 1 sync byte and the line stayed silent."},
    {"timed_out_chatter",
     recovered(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0xF0, 0xF0}, {0x00}, {0xF0, 0x3C, 0xF0, 0x3C},
                    err_timeout),
               2, 4),
     "0x3E firmware revision", "no word: the reply has 1 byte of 4", "CRC-8 missing", "byte 1 (0x3E) got no answer",
     "code 4: COM device has timed out at 2 seconds delay.",
     "discarded 4 bytes (F0 3C F0 3C); the answers never ended in 0xF0, so it gave up: the line is chattering."},
    {"extra_bytes",
     make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}, {0xEE, 0xEE}),
     "0x3E firmware revision", "0x0105 (261): revision 05.01", "CRC-8 0xD6 OK", "all answers as expected", "OK",
     "2 more bytes came after the reply (EE EE)"},
    {"late_answers",
     timed(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}), 30'200,
           25'000),
     "0x3E firmware revision", "0x0105 (261): revision 05.01", "CRC-8 0xD6 OK", "all answers as expected", "OK",
     "A gap of 25.0 ms between answer bytes broke the 20 ms rule."},
    {"untimed_short_reply", make(exchange_op::word_read, 0x3E, {0x13, 0x3E}, {0x00, 0x05}, {}, 0, untimed),
     "0x3E firmware revision", "no word: the reply has 2 bytes of 3", "none", "(absent)", "OK",
     "Completed, but the reply is short: 2 of 3 bytes"},
    {"untimed_no_reply", make(exchange_op::word_read, 0x3E, {0x13, 0x3E}, {}, {}, err_no_reply, untimed),
     "0x3E firmware revision", "no word: the reply has 0 bytes of 3", "none", "(absent)",
     "code 6: No reply, or an incomplete one, from power supply.", "The supply answered nothing"},
    {"untimed_write_failed", make(exchange_op::word_write, 0x00, {0x12, 0x00, 0x01, 0x00}, {}, {0x00}, err_no_reply, untimed),
     "0x00 supply modes", "0x0001 (1): bus-timered mode", "none", "(absent)",
     "code 6: No reply, or an incomplete one, from power supply.", "Writing the request failed; 1 byte came in afterwards (00)."},
    {"no_port", make(exchange_op::block_read, 0x50, {}, {}, {}, err_no_port), "0x50 command 0x50",
     "no data, 0 of 2 bytes", "none", "(absent)", "code 3: No COM object has been attached to this ovax protocol engine.",
     "No port was open, or the device has gone: nothing went out."},
    {"unsupported", make(exchange_op::word_read, 0x3E, {0x13, 0x3E}, {}, {}, err_unsupported, untimed),
     "0x3E firmware revision", "no word: the reply has 0 bytes of 3", "none", "(absent)",
     "code 5: This communication protocol does not support the requested feature.",
     "The port does not support what was asked."},
    {"identification", with_length(make(exchange_op::identification, 0x3F, ident_frame(), ident_answers), 16),
     "0x3F identification", "model \"OV-1200\", serial number \"SIM00001\"", "none", "all answers as expected", "OK",
     "Completed."},
    {"block_read_text",
     with_length(make(exchange_op::block_read, 0x50, {0x13, 0x50, 0x02, 0x03, 0xFF}, {0x00, 'A', 'B', 0x01}), 3),
     "0x50 command 0x50", "41 42 01 \"AB\\x01\"", "none", "all answers as expected", "OK", "Completed."},
    {"block_read_short", with_length(make(exchange_op::block_read, 0x50, {0x13, 0x50}, {0x00, 'A'}, {}, 0, untimed), 3),
     "0x50 command 0x50", "41 \"A\", 1 of 3 bytes", "none", "(absent)", "OK",
     "Completed, but the reply is short: 2 of 4 bytes"},
    {"block_write", make(exchange_op::block_write, 0x50, {0x12, 0x50, 'H', 'i'}, {0x00, 0x01, 0x02, 0x03}),
     "0x50 command 0x50", "48 69 \"Hi\"", "none", "all answers as expected", "OK", "Completed."},
    {"eeprom_select",
     make(exchange_op::eeprom_select, 0xA0, {0x12, 0xA0, 0x10, 0x00, 0x54}, {0x00, 0x01, 0x02, 0x03, 0x04}),
     "0xA0 EEPROM address", "0x0010 (16): EEPROM address 0x10", "CRC-8 0x54 sent", "all answers as expected", "OK",
     "Completed."},
    {"eeprom_word_read",
     with_eeprom(make(exchange_op::eeprom_word_read, 0xA1, {0x13, 0xA1, 0x02, 0x03, 0xFF}, {0x00, 0xFF, 0xFF, 0x5A}),
                 0x10),
     "0xA1 EEPROM data", "0xFFFF (65535) at EEPROM address 0x10", "CRC-8 0x5A OK", "all answers as expected", "OK",
     "Completed."},
    {"connect_recovery", recovered(make(exchange_op::connect_resync, 0, {0xF0}, {}, {0xF0}), 1, 1), "(absent)",
     "(absent)", "(absent)", "(absent)", "OK",
     "On open: The link recovery sent 1 sync byte and discarded 1 byte (F0); the supply answered 0xF0"},
    {"stray", make(exchange_op::stray, 0, {}, {}, {0xEE, 0xEE, 0xEE}), "(absent)", "(absent)", "(absent)", "(absent)",
     "OK", "3 stray bytes were waiting on the line before the next exchange (EE EE EE)"},
};

} // namespace

// Carries no state; it only gives the test below its parameter type.
class decoder_table : public ::testing::TestWithParam<decode_case> {};

TEST_P(decoder_table, decodes_every_field)
{
    const decode_case& c = GetParam();
    const decoded_exchange d = decode(c.record);
    EXPECT_EQ(field(d, "Command"), c.command);
    // A stray record has no command and so no value; its bytes are shown under "Bytes" instead.
    // The text is fixed here and the row's `value` is not compared, so a second stray row with
    // other bytes would need a change in this branch.
    if (c.record.op == exchange_op::stray)
        EXPECT_EQ(field(d, "Bytes"), "EE EE EE");
    else
        EXPECT_EQ(field(d, "Value"), c.value);
    EXPECT_EQ(field(d, "Checksum"), c.checksum);
    EXPECT_EQ(field(d, "Acknowledge"), c.ack);
    EXPECT_EQ(field(d, "Result"), c.result);
    // Prints the whole explanation on failure, since the row holds only a part of it.
    EXPECT_NE(d.explanation.find(c.explanation), std::string::npos) << d.explanation;
}

// `ValuesIn` copies the rows, and the last argument names each test after its row instead of its
// index, so a failure can be run again by name.
INSTANTIATE_TEST_SUITE_P(records, decoder_table, ::testing::ValuesIn(cases),
                         [](const auto& row) { return std::string(row.param.name); });

// A wrong answer at every offset of a bus-timered word write with checksum.
TEST(decoder, names_each_wrong_acknowledge_of_a_write)
{
    // A complete write frame: address byte, command, the word 0x0001 low byte first, and its CRC-8
    // checksum. In this mode the supply answers each byte with that byte's offset, so good answers
    // run 0, 1, 2, 3, 4.
    const vbyte frame = {0x12, 0x00, 0x01, 0x00, 0x5E};
    for (std::uint8_t n = 0; n < frame.size(); ++n) {
        SCOPED_TRACE(n);
        // The master stops at the first wrong answer, so only the frame's bytes up to and
        // including offset n went out. For n = 2 that is 12 00 01, with the answers 00 01 82.
        vbyte sent(frame.begin(), frame.begin() + n + 1), answers;
        for (std::uint8_t k = 0; k < n; ++k)
            answers.push_back(k);
        // Flipping the top bit gives 0x80 to 0x84 for these offsets: different from the right
        // answer each time, and not 0xFF, which would mean that the supply ended the write early.
        const auto wrong = static_cast<std::uint8_t>(n ^ 0x80);
        answers.push_back(wrong);
        // The sync byte of the one recovery cycle stands among the sent bytes too. The decoder has
        // to keep it apart from the frame, or it would take it for a frame byte without an answer.
        sent.push_back(0xF0);
        const decoded_exchange d =
            decode(recovered(make(exchange_op::word_write, 0x00, sent, answers, {0xF0}, err_ack), 1, 1));
        EXPECT_EQ(d.ack.wrong_at, n);
        // Looks at the frame's byte at the wrong offset, so a result that is off by one, or that
        // picks up the sync byte, fails here.
        EXPECT_EQ(d.ack.sent, frame[n]);
        EXPECT_EQ(d.ack.answer, wrong);
        EXPECT_EQ(d.ack.expected, n);
        char expected[128];
        std::snprintf(expected, sizeof expected, "The supply answered byte %u (0x%02X) with 0x%02X, not 0x%02X",
                      unsigned{n}, frame[n], wrong, unsigned{n});
        EXPECT_NE(d.explanation.find(expected), std::string::npos) << d.explanation;
        // Only a complete frame puts the checksum on the line.
        EXPECT_EQ(d.checksum.state, n == 4 ? checksum_state::ok : checksum_state::missing);
    }
}

// 0xFF has two meanings in a write: the supply's early stop, and the right acknowledge at offset
// 255. The offset has to decide, otherwise a long block would be reported as stopped in the
// middle.
TEST(decoder, answer_ff_at_offset_255_acknowledges_a_long_block_write)
{
    vbyte sent = {0x12, 0x50}, answers = {0x00, 0x01};
    for (int k = 2; k < 260; ++k) {
        sent.push_back(static_cast<std::uint8_t>(k));
        // Answers carry only the low byte of the offset, so they wrap: offset 255 is answered
        // 0xFF, offset 256 is answered 0x00. Running to 259 covers both sides of the wrap.
        answers.push_back(static_cast<std::uint8_t>(k & 0xFF));
    }
    const decoded_exchange d = decode(make(exchange_op::block_write, 0x50, sent, answers));
    // -1 stands for "nowhere" in both fields, since 0 is a valid offset.
    EXPECT_EQ(d.ack.stopped_at, -1);
    EXPECT_EQ(d.ack.wrong_at, -1);
}

TEST(decoder, address_byte_and_latency)
{
    exchange_record r =
        timed(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}), 5'100, 1'040);
    // The lowest bit of the address byte is the direction: 0x13 is the address 0x12 with that bit
    // set for a read.
    EXPECT_EQ(field(decode(r), "Address byte"), "0x13: address 0x12, read");
    EXPECT_EQ(field(decode(r), "Latency"), "5.100 ms");
    EXPECT_EQ(field(decode(r), "Largest gap"), "1.040 ms, within the 20 ms limit");
    // Untimed: from the last request byte to the first answer byte.
    r.bus_timers = false;
    r.request_done_us = 2'000;
    r.first_answer_us = 7'300;
    // 7'300 - 2'000 = 5'300 microseconds. Without bus timers the supply answers only after the
    // whole request, so the time spent sending must not count as latency.
    EXPECT_EQ(reply_latency_us(r), 5'300);
    // -1 marks that no answer came. The latency is then empty, and the decode leaves the field out
    // instead of showing a negative time.
    r.first_answer_us = -1;
    EXPECT_EQ(reply_latency_us(r), std::nullopt);
    EXPECT_EQ(field(decode(r), "Latency"), "(absent)");
}

// The text is low byte, dot, high byte, both in decimal: 0x0A01 gives 01.10. With the second
// argument true, 0x3030, two ASCII zeros, is subtracted first: 0x3231 - 0x3030 = 0x0201 gives
// 01.02. Without the subtraction the same word gives 49.50.
TEST(decoder, firmware_revision_as_the_window_shows_it)
{
    EXPECT_EQ(firmware_text(0x0A01, false), "01.10");
    EXPECT_EQ(firmware_text(0x3231, true), "01.02");
    EXPECT_EQ(firmware_text(0x3130, true), "00.01");
    EXPECT_EQ(firmware_text(0x3231, false), "49.50");
    // By the model's text: only an upper-case "U" first marks a "U" model.
    EXPECT_EQ(model_firmware_text(0x0A01, "OV-1200"), "01.10");
    EXPECT_EQ(model_firmware_text(0x3231, "U-12"), "01.02");
    EXPECT_EQ(model_firmware_text(0x3231, "u-12"), "49.50");
    EXPECT_EQ(model_firmware_text(0x3231, ""), "49.50");
    // Below 0x3030 the signed subtraction leaves a negative high part.
    EXPECT_EQ(firmware_text(0x3029, true), "249.-1");
}

TEST(decoder, command_names_and_result_texts)
{
    EXPECT_EQ(command_name(ovax_cmd::modes), "supply modes");
    EXPECT_EQ(command_name(ovax_cmd::firmware), "firmware revision");
    EXPECT_EQ(command_name(ovax_cmd::identification), "identification");
    EXPECT_EQ(command_name(ovax_cmd::eeprom_select), "EEPROM address");
    EXPECT_EQ(command_name(ovax_cmd::eeprom_data), "EEPROM data");
    // A command without a name of its own is shown by its number in hex, so the decoder still has
    // a text for block commands it knows nothing about.
    EXPECT_EQ(command_name(0x5A), "command 0x5A");
    EXPECT_EQ(result_text(0), "OK");
    // The code stays in the text even where only a general message goes with it, and its sign is
    // kept.
    EXPECT_EQ(result_text(-3), "code -3: Communications error.");
}

TEST(decoder, hex_bytes_round_trip_and_refuse_anything_else)
{
    // Built by a lambda that is called at once, so the vector can be const although a loop fills
    // it.
    const vbyte all = [] {
        vbyte v;
        for (int b = 0; b < 256; ++b)
            v.push_back(static_cast<std::uint8_t>(b));
        return v;
    }();
    EXPECT_EQ(hex_bytes({0x13, 0x3E, 0x02}), "13 3E 02");
    EXPECT_EQ(parse_hex_bytes(hex_bytes(all)), all);
    EXPECT_EQ(parse_hex_bytes(""), vbyte{});
    // Lower-case digits are accepted on reading, although `hex_bytes` itself writes upper case.
    EXPECT_EQ(parse_hex_bytes("0a ff"), (vbyte{0x0A, 0xFF}));
    // The format is strict: two digits per byte and exactly one blank between bytes, none before
    // or after. Anything else gives no value at all, not the bytes up to the error, which is how
    // the capture reader can refuse a damaged line.
    for (const char* bad : {"13 3E 0", "133E", "13  3E", "GG", " 13", "13 ", "13,3E", "1"})
        EXPECT_EQ(parse_hex_bytes(bad), std::nullopt) << bad;
}
