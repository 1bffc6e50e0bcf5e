// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated supply's own rules, driven the way a host drives a supply: through
// sim_port, on virtual time.

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/Ovax_com_except.h"
#include "sim/Simulated_supply.h"
#include "tests/support/Sim_port.h"

namespace {

// Drives a simulated_supply through sim_port, whose clock moves only as the host waits. timed()
// and untimed() play the two kinds of host, and supply_cases() lists frames with the exact answers
// expected. The sim_rules test runs each case on a fresh supply and picks the host to suit the
// mode the supply is in at that step. The tests after the table cover what it cannot express:
// exact timing, hanging up, endless chatter, checksum values and overlong frames.
vbyte crc(vbyte b)
{
    b.push_back(simulated_supply::crc8(b));
    return b;
}

// 16 bytes in two halves: the 7 characters of the model filled up to 8 with a zero, then 8
// characters beginning with SIM.
const vbyte identification = {'O', 'V', '-', '1', '2', '0', '0', 0, 'S', 'I', 'M', '0', '0', '0', '0', '1'};

vbyte cat(vbyte a, const vbyte& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A bus-timered host: each byte handed over singly until a timeout, a wrong
// acknowledge or a stop; the end byte of a read goes unanswered; then the trailing
// read, which also lets the frame end. Returns the answers followed by the trailing
// bytes.
vbyte timed(sim_port& p, const vbyte& frame)
{
    vbyte got;
    // Bit 0 of the first byte tells a read (0x13) from a write (0x12). The sync byte 0xF0 is even
    // and so takes the write path, where its echo does not equal index 0 and ends the loop.
    const bool read = frame[0] & 1;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The first two bytes are address and command; from the third on, 0xFF in a read is the
        // end byte. It is sent with write_byte because transfer_byte would wait for an answer that
        // does not come.
        if (read && i >= 2 && frame[i] == 0xFF) {
            p.write_byte(0xFF);
            break;
        }
        try {
            // transfer_byte throws when no answer arrives in time. The answers collected so far
            // are kept, so an unanswered first byte gives an empty result.
            got.push_back(p.transfer_byte(frame[i]));
        } catch (const ovax_com_except&) {
            break;
        }
        std::uint8_t a = got.back();
        // In a read, just the first answer has a fixed value, 0x00; the later ones are data. In a
        // write, byte i must be answered with i: for 0x12 0x40 0x34 an answer of 0x82 to the third
        // byte differs from 2 and ends the frame.
        if (read ? (i == 0 && a != 0x00) : (a != i && a != 0xFF))
            break;
        // 0xFF in a write is the supply's stop. It is already in got, so a stopped write shows it
        // as its last answer.
        if (!read && a == 0xFF)
            break;
    }
    // Picks up bytes the supply sends unasked, such as the 0xEE extra bytes or the 0x3C of a
    // chattering supply.
    return cat(got, p.read(10));
}

// An untimed host: the whole frame in one write, then whatever comes back.
vbyte untimed(sim_port& p, const vbyte& frame)
{
    // Asks for 40 bytes although the longest answer in the table has 17, so that surplus bytes
    // show up as a mismatch.
    return p.write_read(frame, 40);
}

// expected is the complete answer, trailing bytes included; an empty list stands for silence.
struct step {
    vbyte frame;
    vbyte expected;
};

// bus_timered is just the mode the supply starts in, as a step may switch it. check may be left
// empty, but setup is called without a test and needs a function, if only no_setup.
struct supply_case {
    std::string name;
    bool bus_timered;
    std::function<void(supply_config&)> setup;
    std::vector<step> steps;
    std::function<void(const simulated_supply&)> check;
};

void PrintTo(const supply_case& c, std::ostream* os)
{
    *os << c.name;
}

void no_setup(supply_config&) {}

std::vector<supply_case> supply_cases()
{
    // The command byte is already answered with the first data byte, so 15 more bytes, 2 to 16,
    // fetch the rest of the 16. 0xFF then ends the read.
    const vbyte id_read = {0x13, 0x3F, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF};
    // Words travel low byte first, so 05 01 is 0x0105. The additive checksum brings the sum to
    // zero: 0x13 + 0x3E + 0x05 + 0x01 = 0x57, and 0x100 - 0x57 = 0xA9. A wrong acknowledge has the
    // top bit set, as in 0x82 for 2, and a wrong checksum is the right one inverted: 0xD6 becomes
    // 0x29. A read that goes on after its checksum gets zeros.
    return {
        // Bus-timered mode.
        {"TimedWordReadWithCrc", true, no_setup, {{{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}}}, {}},
        {"TimedWordReadAdditiveForUModels", true, [](supply_config& c) { c.model = "U-12"; c.firmware = 0x0105; },
         {{{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xA9}}}, {}},
        {"TimedWordReadWithoutChecksum", true, no_setup, {{{0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}}}, {}},
        {"TimedIdentification", true, no_setup, {{id_read, cat({0x00}, identification)}}, {}},
        {"TimedBlockLongerThanDataPadsWithZero", true, no_setup,
         {{{0x13, 0x3E, 0x02, 0x03, 0x04, 0xFF}, {0x00, 0x05, 0x01, 0xD6, 0x00}}}, {}},
        {"TimedWordWriteReadsBack", true, no_setup,
         {{{0x12, 0x40, 0x34, 0x12}, {0x00, 0x01, 0x02, 0x03}},
          {{0x13, 0x40, 0x02, 0x03, 0xFF}, {0x00, 0x34, 0x12, simulated_supply::crc8({0x13, 0x40, 0x34, 0x12})}}},
         [](const simulated_supply& m) { EXPECT_EQ(m.stored(0x40), (sim_bytes{0x34, 0x12})); }},
        {"TimedEepromWithChecksums", true, no_setup,
         {{crc({0x12, 0xA0, 0x10, 0x00}), {0, 1, 2, 3, 4}},
          {crc({0x12, 0xA1, 0xCD, 0xAB}), {0, 1, 2, 3, 4}},
          {{0x13, 0xA1, 0x02, 0xFF}, {0x00, 0xCD, 0xAB}}},
         [](const simulated_supply& m) {
             // The address is still 0x10 after a write and a read through 0xA1: neither moves it
             // on.
             EXPECT_EQ(m.eeprom_address(), 0x10);
             EXPECT_EQ(m.eeprom_word(0x10), 0xABCD);
         }},
        {"TimedWordWithWrongChecksumIsIgnored", true, no_setup,
         {{{0x12, 0xA1, 0xCD, 0xAB, 0x00}, {0, 1, 2, 3, 4}}, {{0x13, 0xA1, 0x02, 0xFF}, {0x00, 0xFF, 0xFF}}},
         [](const simulated_supply& m) { EXPECT_EQ(m.eeprom_word(0), 0xFFFF); }},
        {"TimedBlockWriteReadsBack", true, no_setup,
         {{{0x12, 0x41, 'a', 'b', 'c'}, {0, 1, 2, 3, 4}}, {{0x13, 0x41, 0x02, 0x03, 0xFF}, {0x00, 'a', 'b', 'c'}}}, {}},
        {"TimedReadOnlyCommandsIgnoreWrites", true, no_setup,
         {{{0x12, 0x3E, 0x00, 0x00}, {0, 1, 2, 3}}, {{0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}}}, {}},
        {"TimedSyncBetweenFrames", true, no_setup, {{{0xF0}, {0xF0}}}, {}},
        {"TimedOtherAddressUnanswered", true, no_setup, {{{0x15, 0x3E}, {}}}, {}},
        {"TimedStopWrite", true, [](supply_config& c) { c.faults.stop_write_at = 3; },
         {{{0x12, 0x40, 0x34, 0x12}, {0x00, 0x01, 0x02, 0xFF}}},
         [](const simulated_supply& m) { EXPECT_EQ(m.stored(0x40), (sim_bytes{0x34})); }},
        {"TimedModeSwitchToUntimed", true, no_setup,
         {{{0x12, 0x00, 0x00, 0x00}, {0, 1, 2, 3}}},
         [](const simulated_supply& m) { EXPECT_FALSE(m.bus_timered()); }},

        // Untimed mode.
        {"UntimedWordRead", false, no_setup, {{{0x13, 0x3E}, {0x00, 0x05, 0x01}}}, {}},
        {"UntimedIdentification", false, no_setup, {{{0x13, 0x3F}, cat({0x00}, identification)}}, {}},
        {"UntimedWordWriteReadsBack", false, no_setup,
         {{{0x12, 0x40, 0x34, 0x12}, {0, 1, 2, 3}}, {{0x13, 0x40}, {0x00, 0x34, 0x12}}}, {}},
        {"UntimedBlockWriteReadsBack", false, no_setup,
         {{{0x12, 0x41, 'a', 'b', 'c'}, {0, 1, 2, 3, 4}}, {{0x13, 0x41}, {0x00, 'a', 'b', 'c'}}}, {}},
        {"UntimedEeprom", false, no_setup,
         {{{0x12, 0xA0, 0x07, 0x00}, {0, 1, 2, 3}}, {{0x12, 0xA1, 0x22, 0x11}, {0, 1, 2, 3}}, {{0x13, 0xA1}, {0x00, 0x22, 0x11}}},
         [](const simulated_supply& m) { EXPECT_EQ(m.eeprom_word(7), 0x1122); }},
        {"UntimedSync", false, no_setup, {{{0xF0}, {0xF0}}}, {}},
        {"UntimedShortFrameUnanswered", false, no_setup, {{{0x13}, {}}}, {}},
        {"UntimedModeSwitchAfterItsAnswers", false, no_setup,
         {{{0x12, 0x00, 0x01, 0x80}, {0, 1, 2, 3}}, {{0x13, 0x00, 0x02, 0xFF}, {0x00, 0x01, 0x80}}},
         [](const simulated_supply& m) { EXPECT_EQ(m.mode_word(), 0x8001); }},

        // Faults.
        {"FaultSilent", true, [](supply_config& c) { c.faults.silent = true; },
         {{{0x13, 0x3E, 0x02, 0xFF}, {}}, {{0xF0}, {}}}, {}},
        {"FaultSilentUntimed", false, [](supply_config& c) { c.faults.silent = true; }, {{{0x13, 0x3E}, {}}}, {}},
        {"FaultWrongAckRefusesRead", true, [](supply_config& c) { c.faults.wrong_ack_at = 0; },
         {{{0x13, 0x3E, 0x02, 0xFF}, {0x80}}, {{0xF0}, {0xF0}}}, {}},
        {"FaultWrongAckRefusesWrite", true, [](supply_config& c) { c.faults.wrong_ack_at = 2; },
         {{{0x12, 0x40, 0x34, 0x12}, {0x00, 0x01, 0x82}}, {{0xF0}, {0xF0}}},
         [](const simulated_supply& m) { EXPECT_FALSE(m.stored(0x40)); }},
        {"FaultWrongAckInReadDataCorruptsIt", true, [](supply_config& c) { c.faults.wrong_ack_at = 1; },
         {{{0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x85, 0x01}}}, {}},
        {"FaultWrongAckUntimed", false, [](supply_config& c) { c.faults.wrong_ack_at = 0; },
         {{{0x12, 0x40, 0x34, 0x12}, {0x80, 1, 2, 3}}},
         [](const simulated_supply& m) { EXPECT_FALSE(m.stored(0x40)); }},
        {"FaultWrongChecksum", true, [](supply_config& c) { c.faults.wrong_checksum = true; },
         {{{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0x29}}}, {}},
        {"FaultChatter", true, [](supply_config& c) { c.faults.chatter = true; }, {{{0xF0}, {0xF0, 0x3C}}}, {}},
        {"FaultExtraBytesAfterRead", true, [](supply_config& c) { c.faults.extra_bytes = 2; },
         {{{0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01, 0xEE, 0xEE}}}, {}},
        {"FaultExtraBytesAfterWrite", true, [](supply_config& c) { c.faults.extra_bytes = 1; },
         {{{0x12, 0x40, 0x34, 0x12}, {0, 1, 2, 3, 0xEE}}}, {}},
        {"FaultExtraBytesUntimed", false, [](supply_config& c) { c.faults.extra_bytes = 3; },
         {{{0x13, 0x3E}, {0x00, 0x05, 0x01, 0xEE, 0xEE, 0xEE}}}, {}},
    };
}

class sim_rules : public testing::TestWithParam<supply_case> {};

TEST_P(sim_rules, AnswersAsTabled)
{
    const supply_case& c = GetParam();
    supply_config cfg;
    cfg.bus_timered = c.bus_timered;
    c.setup(cfg);
    // The port is built from the finished configuration, so setup has to run before this line.
    sim_port p(cfg);
    ASSERT_TRUE(p.open("sim"));
    // All steps share one supply, so a later step can read back what an earlier one wrote.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        // The mode is asked for anew at each step. In UntimedModeSwitchAfterItsAnswers the first
        // frame goes out untimed and switches the supply, so the second is sent byte by byte with
        // an end byte.
        vbyte got = p.supply().bus_timered() ? timed(p, s.frame) : untimed(p, s.frame);
        EXPECT_EQ(got, s.expected) << "step " << i;
    }
    if (c.check)
        c.check(p.supply());
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(sim, sim_rules, testing::ValuesIn(supply_cases()),
                         [](const testing::TestParamInfo<supply_case>& i) { return i.param.name; });

// A host that gives up mid-frame finds the supply at a frame boundary once the bus
// timer has run, and not before.
TEST(sim_timing, BusTimerEndsAFrameOnSilence)
{
    sim_port p;
    p.open("sim");
    EXPECT_EQ(p.transfer_byte(0x13), 0x00);
    EXPECT_EQ(p.transfer_byte(0x3E), 0x05);
    // One millisecond short of the bus timer: the frame stays open and the next byte fetches the
    // high byte of 0x0105.
    p.idle(simulated_supply::bus_timer - sim_ms);
    EXPECT_EQ(p.transfer_byte(0x02), 0x01) << "still the same frame";
    p.idle(simulated_supply::bus_timer + sim_ms);
    EXPECT_FALSE(p.supply().in_frame());
    // Inside the old frame this byte would have been answered as a further read byte; 0x00 is the
    // acknowledge of a new address byte.
    EXPECT_EQ(p.transfer_byte(0x13), 0x00) << "a new frame";
}

TEST(sim_timing, DelayedAnswers)
{
    supply_config cfg;
    cfg.faults.delay = 12 * sim_ms;
    sim_port p(cfg);
    p.open("sim");
    sim_time t0 = p.now();
    EXPECT_EQ(p.transfer_byte(0x13), 0x00);
    // Virtual time moves by exactly the delay, so an exact comparison is possible here.
    EXPECT_EQ(p.now() - t0, 12 * sim_ms);
    EXPECT_EQ(p.transfer_byte(0x3E), 0x05) << "the bus timer counts from the late answer";

    // faults() gives access to the running supply's settings, so the change takes effect in the
    // middle of the frame.
    p.supply().faults().delay = 40 * sim_ms;  // beyond the host's 30 ms for one byte
    EXPECT_THROW(p.transfer_byte(0x02), ovax_com_except);

    // Untimed: the answers follow the frame's closing silence, late.
    cfg.bus_timered = false;
    // cfg still holds the 12 ms delay; the 40 ms were set on the first port's supply alone.
    sim_port u(cfg);
    u.open("sim");
    u.write({0x13, 0x3E});
    sim_time t1 = u.now();
    EXPECT_EQ(u.read(3), (vbyte{0x00, 0x05, 0x01}));
    // An untimed supply knows a frame is over by the silence after it, so the delay is added to
    // untimed_silence and does not run alongside it.
    EXPECT_EQ(u.now() - t1, simulated_supply::untimed_silence + 12 * sim_ms);
}

TEST(sim_faults, HangUpAfterNBytes)
{
    supply_config cfg;
    // The count is of bytes received, and the byte that reaches it is already left unanswered.
    cfg.faults.hang_up_after = 2;
    sim_port p(cfg);
    p.open("sim");
    EXPECT_EQ(p.transfer_byte(0x13), 0x00);
    EXPECT_THROW(p.transfer_byte(0x3E), ovax_com_except) << "the second byte is not answered";
    EXPECT_TRUE(p.supply().hung_up());
    // A supply that has hung up has nothing more to do, so no deadline may remain.
    EXPECT_FALSE(p.supply().next_deadline());
    vbyte sent, received;
    try {
        p.resync(sent, received);
        ADD_FAILURE() << "resync on a line that is gone";
    } catch (const ovax_com_except& e) {
        // The code tells a lost device from a supply that is merely silent, which recovery could
        // still bring back.
        EXPECT_EQ(e.code, err_no_port);
    }
    EXPECT_FALSE(p.open("sim")) << "the device is gone";
}

// The host's recovery against a chattering supply gives up by its bound.
TEST(sim_faults, ChatterOutlastsTheRecovery)
{
    supply_config cfg;
    cfg.faults.chatter = true;
    sim_port p(cfg);
    p.open("sim");
    vbyte sent, received;
    // Each sync byte is answered with 0xF0 0x3C, so the host never sees the lone echo of a supply
    // in step, and the time bound has to end the attempt.
    p.resync(sent, received);
    EXPECT_GE(p.now(), sim_port::resync_bound);
    EXPECT_GT(sent.size(), 10u);
    // Two answers for each sync byte sent, with none lost when the bound cuts the recovery off.
    EXPECT_EQ(received.size(), 2 * sent.size());
}

TEST(sim_checksums, KnownValues)
{
    const sim_bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xF4 is the well-known check value of the CRC-8 with polynomial 0x07 and initial value 0
    // over these nine digits.
    EXPECT_EQ(simulated_supply::crc8(digits), 0xF4);
    EXPECT_EQ(simulated_supply::crc8({0x12, 0x00, 0x01, 0x00}), 0x5E);
    // The bytes add up to 0x13, and 0x100 - 0x13 = 0xED.
    EXPECT_EQ(simulated_supply::additive({0x12, 0x00, 0x01, 0x00}), 0xED);
}

// The window's reading of a firmware word: for a model beginning with U each byte is an
// ASCII digit, so 0x3030 comes off first; then "low.high".
std::string shown_revision(std::uint16_t word, const std::string& model)
{
    // An int and not a 16-bit word, because the subtraction may go below zero. 0x0105 - 0x3030 is
    // -12075; its low byte is 213 and the shift by 8 gives -48, hence the "213.-48" expected
    // below.
    int r = word;
    if (!model.empty() && model[0] == 'U')
        r -= 0x3030;
    char text[16];
    std::snprintf(text, sizeof text, "%02i.%02i", r & 0xFF, r >> 8);
    return text;
}

TEST(sim_firmware, DefaultRevisionIsShownAlikeForEveryModel)
{
    struct row {
        std::string model;
        int firmware;  // -1: the supply's default
        vbyte word;
        std::string shown;
    };
    for (const row& c : std::vector<row>{
             {"OV-1200", -1, {0x05, 0x01}, "05.01"},
             {"U-12", -1, {'5', '1'}, "05.01"},
             {"U-12", 0x3231, {'1', '2'}, "01.02"},
             {"U-12", 0x0105, {0x05, 0x01}, "213.-48"},  // an explicit word is answered as given
         }) {
        supply_config cfg;
        cfg.bus_timered = false;
        cfg.model = c.model;
        // A value of -1 leaves cfg.firmware untouched, so the supply picks its own default for the
        // model.
        if (c.firmware >= 0)
            cfg.firmware = static_cast<std::uint16_t>(c.firmware);
        sim_port p(cfg);
        p.open("sim");
        const vbyte got = p.write_read({0x13, 0x3E}, 3);
        // Has to stop the test on a mismatch, since the next line indexes got[1] and got[2] and a
        // short answer would be read past its end.
        ASSERT_EQ(got, cat({0x00}, c.word)) << c.model << " " << c.firmware;
        EXPECT_EQ(shown_revision(static_cast<std::uint16_t>(got[1] | got[2] << 8), c.model), c.shown) << c.model;
    }
}

// Overlong or garbled frames neither crash the supply nor stop it answering.
TEST(sim_robustness, OverlongFrameIsRefused)
{
    supply_config cfg;
    cfg.bus_timered = false;
    sim_port p(cfg);
    p.open("sim");
    vbyte frame = {0x12, 0x42};
    // Ten bytes over the limit, so the frame is still too long if the limit is taken a byte or two
    // differently.
    frame.resize(simulated_supply::max_frame + 10, 'x');
    p.write(frame);
    // Asks for as many bytes as the frame had, one acknowledge each, so that even a partial answer
    // would be seen.
    EXPECT_TRUE(p.read(static_cast<int>(frame.size())).empty());
    EXPECT_FALSE(p.supply().stored(0x42));
    // Nothing of the refused frame may be left over, or this read would be taken as its
    // continuation.
    EXPECT_EQ(p.write_read({0x13, 0x3E}, 3), (vbyte{0x00, 0x05, 0x01}));
}

} // namespace

// Bytes left on the line are taken as they stand, with no virtual time passing.
TEST(sim_port_waiting, TakesWhatIsDueWithoutWaiting)
{
    supply_config cfg;
    cfg.bus_timered = false;
    cfg.faults.extra_bytes = 3;
    sim_port p(cfg);
    EXPECT_TRUE(p.read_waiting().empty()) << "not open";
    p.open("sim");
    p.write({0x13, 0x3E});
    // An untimed supply answers after the silence that closes the frame, and no time has passed
    // since the write.
    EXPECT_TRUE(p.read_waiting().empty()) << "nothing is due yet";
    // read() does let time pass, so it gets past the silence and takes the first byte; the others
    // stay on the line.
    EXPECT_EQ(p.read(1), vbyte{0x00});
    // Long enough for the rest of the answer and the three extra bytes to come due.
    p.idle(50 * sim_ms);
    const sim_time t = p.now();
    EXPECT_EQ(p.read_waiting(), (vbyte{0x05, 0x01, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(p.now(), t);
    // Bytes taken once are gone from the line.
    EXPECT_TRUE(p.read_waiting().empty());
}
