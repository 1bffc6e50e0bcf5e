// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's word, EEPROM, identification and connection rules against the simulated
// supply: in-process on a virtual clock, and over real pseudo-terminals for the scan.

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"
#include "tests/protocol/Engine_fixture.h"
#include "tests/support/Sim_port.h"
#include "tests/support/Script_port.h"

namespace {

// The engine owns the simulated port and port merely points at it, so a test has to call attach()
// before it uses port or supply(), and another attach() makes older pointers stale.
class SimEngine : public ::testing::Test {
protected:
    void attach(supply_config cfg = {})
    {
        auto p = std::make_unique<sim_port>(cfg);
        port = p.get();
        engine.attach_port(std::move(p));
    }
    simulated_supply& supply() { return port->supply(); }
    // The command byte of each logged transaction, oldest first.
    std::vector<int> commands_logged() const
    {
        std::vector<int> c;
        // The command is the second byte of a frame. A one-byte transaction, such as the sync, has
        // none and shows as -1.
        for (const transaction& t : engine.transaction_log)
            c.push_back(t.first.size() > 1 ? t.first[1] : -1);
        return c;
    }

    ovax_protocol engine;
    sim_port* port = nullptr;
};

} // namespace

TEST_F(SimEngine, ConnectIdentifiesWithoutChecksumBytesAndKeepsOnlyItsReads)
{
    supply_config cfg;
    cfg.model = "OV-1200";
    // The explicit length keeps the zero in the middle and what follows it.
    cfg.serial = std::string("A1\0B2C3D", 8);
    cfg.firmware = 0x0A01;
    attach(cfg);
    engine.set_modes(true, true);
    ASSERT_TRUE(engine.connect("sim"));
    EXPECT_TRUE(engine.is_open());
    EXPECT_EQ(engine.connected_port_name(), "sim");
    EXPECT_EQ(engine.last_error, 0);
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    // Connect does its identification without checksums although they are switched on, so it has
    // to put the caller's setting back.
    EXPECT_TRUE(sums) << "checksums restored after connect";

    // The refresh discarded the sync transaction: only the two identification reads.
    ASSERT_EQ(engine.transaction_log.size(), 2u);
    EXPECT_EQ(engine.transaction_log[0].first, (vbyte{0x13, 0x3E, 0x02, 0xFF}));
    // Two header bytes and one for each of the 16 identification bytes; the word read above
    // likewise has 2 + 2. A checksum would have made the frames longer.
    EXPECT_EQ(engine.transaction_log[1].first.size(), 18u);
    EXPECT_EQ(engine.transaction_log[1].first.back(), 0xFF);

    EXPECT_EQ(engine.firmware_revision(), 0x0A01);
    EXPECT_EQ(engine.model(), "OV-1200");
    EXPECT_EQ(engine.serial_number(), std::string("A1\0B2C3D", 8)) << "zero bytes kept, 8th byte dropped";
    EXPECT_TRUE(engine.uses_crc_checksum());
    EXPECT_EQ(engine.transaction_log.size(), 2u) << "cached: no more traffic";
}

// The first letter of the model decides the checksum for the exchanges that follow, so the supply
// and the engine have to agree on it from then on.
TEST_F(SimEngine, ModelBeginningWithUSelectsTheAdditiveChecksum)
{
    supply_config cfg;
    cfg.model = "U-30";
    attach(cfg);
    engine.set_modes(true, true);
    ASSERT_TRUE(engine.connect("sim"));
    EXPECT_FALSE(engine.uses_crc_checksum());
    std::uint16_t w = 0x0001;
    EXPECT_EQ(engine.word_command(0x00, false, w), 0);
    // The additive checksum of 12 00 01 00 is 0xED, where CRC-8 would have given 0x5E.
    EXPECT_EQ(engine.transaction_log.back().first, (vbyte{0x12, 0x00, 0x01, 0x00, 0xED}));
    std::uint16_t r = 0;
    EXPECT_EQ(engine.word_command(0x3E, true, r), 0) << "the supply's additive checksum is accepted";
    EXPECT_EQ(r, cfg.firmware_word());

    // A model that does not begin with U brings CRC-8 back.
    supply().faults().silent = true;
    EXPECT_NE(engine.refresh_identity(), 0);
    // The kind of checksum found earlier stays in force when a refresh fails.
    EXPECT_FALSE(engine.uses_crc_checksum()) << "a failed firmware read skips the identification";
    supply().faults().silent = false;
    port->idle(100 * sim_ms);
    EXPECT_EQ(engine.refresh_identity(), 0);
    EXPECT_FALSE(engine.uses_crc_checksum());
}

TEST_F(SimEngine, FirmwareAndIdentityAreReadOnceAndAgainWhenEmpty)
{
    supply_config cfg;
    cfg.bus_timered = false;
    cfg.firmware = 0;
    attach(cfg);
    engine.set_modes(false, false);
    // Opens the port directly instead of through connect, which would have read the identity
    // already and hidden the reads counted here.
    ASSERT_TRUE(port->open("sim"));
    EXPECT_EQ(engine.firmware_revision(), 0);
    EXPECT_EQ(engine.firmware_revision(), 0);
    // Zero stands for "not read yet", so a supply whose revision really is 0 costs an exchange on
    // each call.
    EXPECT_EQ(engine.transaction_log.size(), 2u) << "a revision of 0 is asked again";
    engine.transaction_log.clear();
    EXPECT_EQ(engine.model(), cfg.model);
    EXPECT_EQ(engine.serial_number(), cfg.serial);
    EXPECT_EQ(commands_logged(), std::vector<int>{0x3F}) << "one identification read for both texts";

    supply().faults().silent = true;
    engine.transaction_log.clear();
    // The refresh forgets the cached texts even though its own read fails.
    EXPECT_NE(engine.refresh_identity(), 0);
    EXPECT_EQ(engine.model(), "");
    // 0x3E is the refresh's firmware read, which failed and ended it there; 0x3F comes from the
    // call to model().
    EXPECT_EQ(commands_logged(), (std::vector<int>{0x3E, 0x3F})) << "an empty text is read again";
}

TEST_F(SimEngine, ConnectFailures)
{
    attach();
    ovax_com* first_port = engine.attached_port();
    ASSERT_TRUE(engine.connect("first"));
    EXPECT_EQ(engine.attached_port(), first_port) << "later connects reuse the port object";

    // The same port object is used again, so this failed open also ends the earlier connection.
    port->set_open_fails(true);
    EXPECT_FALSE(engine.connect("missing"));
    EXPECT_EQ(engine.last_error, err_no_port);
    EXPECT_FALSE(engine.is_open());
    // The name still tells of the last port that opened, so it does not show whether a port is
    // open now.
    EXPECT_EQ(engine.connected_port_name(), "first");
    // Both entries are left from the first connect.
    EXPECT_EQ(engine.transaction_log.size(), 2u) << "a failed open logs nothing";

    port->set_open_fails(false);
    supply().faults().silent = true;
    engine.transaction_log.clear();
    EXPECT_FALSE(engine.connect("quiet"));
    EXPECT_TRUE(engine.is_open()) << "the port opened although no supply answered";
    EXPECT_NE(engine.last_error, 0);
    EXPECT_EQ(engine.connected_port_name(), "quiet");
    // A successful refresh would have removed the sync from the log; after a failure it stays.
    EXPECT_EQ(engine.transaction_log.size(), 2u) << "the sync and the failed firmware read";
    engine.close();
    EXPECT_FALSE(engine.is_open());
    EXPECT_EQ(engine.attached_port(), first_port);
}

// The engine remembers the selected EEPROM address and leaves out the 0xA0 command when the next
// access is to the same one.
TEST_F(SimEngine, EepromAddressIsSelectedOnceAndForgottenOnRefresh)
{
    supply_config cfg;
    cfg.eeprom[0x10] = 0x1234;
    cfg.eeprom[0x11] = 0x5678;
    attach(cfg);
    engine.set_modes(true, true);
    ASSERT_TRUE(engine.connect("sim"));
    engine.transaction_log.clear();

    std::uint16_t w = 0;
    EXPECT_EQ(engine.eeprom_word(0x10, true, w), 0);
    EXPECT_EQ(w, 0x1234);
    // The address goes out as a word, low byte first, followed by its CRC-8.
    EXPECT_EQ(engine.transaction_log.front().first, (vbyte{0x12, 0xA0, 0x10, 0x00, ovax_protocol::crc8({0x12, 0xA0, 0x10, 0x00})}));
    EXPECT_EQ(engine.eeprom_word(0x10, true, w), 0);
    EXPECT_EQ(engine.eeprom_word(0x11, true, w), 0);
    EXPECT_EQ(w, 0x5678);
    // Address 0x10 costs A0 and A1, its second read A1 alone, and the move to 0x11 costs A0 and A1
    // again.
    EXPECT_EQ(commands_logged(), (std::vector<int>{0xA0, 0xA1, 0xA1, 0xA0, 0xA1}));

    // A refresh has to forget the address, since the supply behind the port may no longer be in
    // the state the engine remembers.
    engine.refresh_identity();
    engine.transaction_log.clear();
    EXPECT_EQ(engine.eeprom_word(0x11, true, w), 0);
    EXPECT_EQ(commands_logged(), (std::vector<int>{0xA0, 0xA1})) << "selected again after a refresh";
}

// A data command after a failed selection would write to whichever address the supply had selected
// before.
TEST_F(SimEngine, FailedSelectionSendsNoDataCommand)
{
    attach();
    engine.set_modes(true, false);
    ASSERT_TRUE(engine.connect("sim"));
    engine.transaction_log.clear();
    // The fault strikes a byte of the four-byte selection frame, before any data command is due.
    supply().faults().wrong_ack_at = 2;
    std::uint16_t w = 0x4444;
    EXPECT_EQ(engine.eeprom_word(0x20, false, w), err_ack);
    EXPECT_EQ(commands_logged(), std::vector<int>{0xA0});
    supply().faults().wrong_ack_at = -1;
    port->idle(100 * sim_ms);
    EXPECT_EQ(engine.eeprom_word(0x20, false, w), 0);
    // The log was not cleared, so the first 0xA0 is the failed attempt. A failed selection must
    // not be remembered as done.
    EXPECT_EQ(commands_logged(), (std::vector<int>{0xA0, 0xA0, 0xA1})) << "the address is selected again";
    EXPECT_EQ(supply().eeprom_word(0x20), 0x4444);
}

TEST_F(SimEngine, EepromByteAccessesTheLowByteAndKeepsTheOldOneAbove)
{
    // Each round attaches a new port and supply to the same engine; the connect that follows makes
    // it forget the address selected in the round before.
    for (bool timers : {true, false}) {
        supply_config cfg;
        cfg.bus_timered = timers;
        cfg.eeprom[0x30] = 0x1234;
        attach(cfg);
        engine.set_modes(timers, timers);
        ASSERT_TRUE(engine.connect("sim"));
        std::uint8_t b = 0;
        EXPECT_EQ(engine.eeprom_byte(0x30, true, b), 0);
        EXPECT_EQ(b, 0x34);
        b = 0x7E;
        EXPECT_EQ(engine.eeprom_byte(0x30, false, b), 0);
        EXPECT_EQ(b, 0x7E);
        // The write fetches the old word 0x1234, moves its low byte 0x34 up and puts 0x7E below
        // it, which gives 0x347E.
        EXPECT_EQ(supply().eeprom_word(0x30), 0x347E) << (timers ? "timed" : "untimed");
    }
}

TEST_F(SimEngine, EepromByteReadIsNotHeldBackByAnEarlierFailure)
{
    supply_config cfg;
    cfg.eeprom[0x30] = 0x1234;
    attach(cfg);
    engine.set_modes(true, false);
    ASSERT_TRUE(engine.connect("sim"));
    std::uint8_t b = 0;
    // With the address already selected, the later read sends no selection that could clear an old
    // error on its way.
    ASSERT_EQ(engine.eeprom_byte(0x30, true, b), 0);  // address now selected
    supply().faults().wrong_ack_at = 0;
    std::uint16_t w = 0;
    // Leaves an error behind in the engine. The byte read below must judge its own exchange and
    // not this one.
    ASSERT_EQ(engine.word_command(0x3E, true, w), err_ack);  // an unrelated failure
    supply().faults().wrong_ack_at = -1;
    port->idle(100 * sim_ms);
    b = 0;
    EXPECT_EQ(engine.eeprom_byte(0x30, true, b), 0);
    EXPECT_EQ(b, 0x34);
}

TEST(EepromByteScripted, ShortFetchWritesNothing)
{
    // An untimed fetch that returns too few bytes carries no old low byte; writing would
    // put a made-up high byte into the EEPROM word.
    ovax_protocol engine;
    auto p = std::make_unique<script_port>();
    p->open("script");
    script_port* port = p.get();
    engine.attach_port(std::move(p));
    engine.set_modes(false, false);
    // The first answer acknowledges the four bytes of the selection. The second holds the
    // acknowledge and one data byte where two are needed.
    port->read_results = {{0x00, 0x01, 0x02, 0x03}, {0x00, 0x34}};
    std::uint8_t b = 0x7E;
    EXPECT_EQ(engine.eeprom_byte(0x30, false, b), err_no_reply);
    // The six bytes are the selection of address 0x30 and the request to read; a write would have
    // followed them.
    EXPECT_EQ(port->wire, (vbyte{0x12, 0xA0, 0x30, 0x00, 0x13, 0xA1})) << "no write went out";
    EXPECT_EQ(b, 0x7E);
}

namespace {

// Supplies behind "COMn" names: a temporary folder of ttyS links to pseudo-terminals.
class ScanFolder : public ::testing::Test {
protected:
    ScanFolder()
    {
        // The process number keeps test programs that run at the same time apart; a folder left by
        // an earlier run with the same number is removed first.
        dir = std::filesystem::temp_directory_path() / ("brontel-scan-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~ScanFolder() override
    {
        // The supplies go first, so that they are finished with their links before the folder is
        // deleted.
        supplies.clear();
        std::filesystem::remove_all(dir);
    }
    pty_supply& add(int com_number, supply_config cfg = {})
    {
        pty_supply_options opt;
        // COM names count from 1 and ttyS names from 0, so COM2 becomes ttyS1.
        opt.link = (dir / ("ttyS" + std::to_string(com_number - 1))).string();
        supplies.push_back(std::make_unique<pty_supply>(cfg, opt));
        // The vector holds pointers, so this reference stays valid when more supplies are added.
        return *supplies.back();
    }

    std::filesystem::path dir;
    std::vector<std::unique_ptr<pty_supply>> supplies;
};

} // namespace

TEST_F(ScanFolder, FindsEverySupplyFromCom1ToCom15)
{
    add(2);
    add(5);
    supply_config quiet;
    quiet.faults.silent = true;
    add(3, quiet);
    supply_config vanishing;
    vanishing.faults.hang_up_after = 1;  // gone at the first byte: the recovery throws
    add(4, vanishing);
    // One number past the end of the range, to show where the scan stops.
    add(16);  // not scanned

    ovax_protocol engine;
    // Makes the engine's ports look for their names in the temporary folder instead of among the
    // machine's real devices.
    engine.set_port_factory(ovax_ser_com::factory(dir.string()));
    engine.set_modes(true, true);
    // The engine itself holds COM5 when the scan starts, so the scan can find it only by giving up
    // this connection first.
    ASSERT_TRUE(engine.connect("COM5"));
    // Ordered by number. COM3 opens but does not answer, and the exception that COM4 causes must
    // not stop the scan before COM5.
    EXPECT_EQ(engine.scan_ports(), (std::vector<std::string>{"COM2", "COM5"}));
    EXPECT_FALSE(engine.is_open()) << "the scan closes what it opened, and the earlier connection";
    bool timers = false, sums = false;
    engine.get_modes(timers, sums);
    EXPECT_TRUE(sums);

    ASSERT_TRUE(engine.connect("COM2")) << "a scanned port can be opened again";
}

// The supply on COM16 lies outside the range, so the scan comes back empty and leaves no port
// open.
TEST_F(ScanFolder, NothingFound)
{
    add(16);
    ovax_protocol engine;
    engine.set_port_factory(ovax_ser_com::factory(dir.string()));
    EXPECT_TRUE(engine.scan_ports().empty());
    EXPECT_FALSE(engine.is_open());
}

// An untimed reply that never begins: the read's own 20 ms a byte plus 10 ms, but no
// longer than the request's line time at 9600 baud plus 210 ms. Virtual time shows the
// exact waits.
struct untimed_wait_case {
    const char* name;
    bool read;
    std::size_t length;  // block length (0: a word command)
    sim_time waited;     // virtual time from the request to giving up
};

// Lets GoogleTest print a failed case by its name instead of as raw bytes.
void PrintTo(const untimed_wait_case& c, std::ostream* os) { *os << c.name; }

// A word read awaits 3 bytes, 3 x 20 + 10 = 70 ms, and a word write 4, which gives 90. A block
// write of 300 has 302 bytes, 314.6 ms on the line at ten bits a byte; with 210 ms that is 524.6,
// and the longest wait of the form 20n + 10 within it is 510 ms, at n = 25.
const untimed_wait_case untimed_wait_cases[] = {
    {"word read keeps its 70 ms", true, 0, 70 * sim_ms},
    {"word write keeps its 90 ms", false, 0, 90 * sim_ms},
    {"block read of 16 waits 210 ms, not 350", true, 16, 210 * sim_ms},
    {"block write of 300 waits 510 ms, not 6.05 s", false, 300, 510 * sim_ms},
    {"block write of 65535 waits 68.47 s, not 21.8 min", false, 65535, 68'470 * sim_ms},
};

class UntimedSilence : public SimEngine, public ::testing::WithParamInterface<untimed_wait_case> {};

TEST_P(UntimedSilence, GivesUpByTheBound)
{
    const untimed_wait_case& c = GetParam();
    // The supply is untimed like the host, so the silence is the one cause of the failure.
    supply_config cfg;
    cfg.bus_timered = false;
    cfg.faults.silent = true;
    attach(cfg);
    engine.set_modes(false, false);
    ASSERT_TRUE(port->open("sim"));
    const sim_time before = port->now();
    int r = 0;
    if (c.length == 0) {
        std::uint16_t w = 0x1234;
        r = engine.word_command(0x40, c.read, w);
    } else {
        // A read passes an empty vector and gives its size in the last argument; a write carries
        // its size in the vector. The largest case, 65535, just fits the 16-bit length.
        vbyte data(c.read ? 0 : c.length, 0x55);
        r = engine.block_command(0x41, c.read, data, static_cast<std::uint16_t>(c.length));
    }
    EXPECT_EQ(r, err_no_reply);
    // An exact comparison is possible because the clock is virtual and moves by the simulated
    // waits alone.
    EXPECT_EQ(port->now() - before, c.waited);
}

INSTANTIATE_TEST_SUITE_P(All, UntimedSilence, ::testing::ValuesIn(untimed_wait_cases),
                         case_name<decltype(*std::begin(untimed_wait_cases))>);

// A reply that begins late but within the bound, and one longer than the first read
// takes: both come back whole.
TEST_F(SimEngine, UntimedReplyThatBeginsLateComesBackWhole)
{
    supply_config cfg;
    cfg.bus_timered = false;
    // Later than the word waits of 70 and 90 ms, yet within the 210 ms that even the shortest
    // block request is given.
    cfg.faults.delay = 150 * sim_ms;
    attach(cfg);
    engine.set_modes(false, false);
    ASSERT_TRUE(port->open("sim"));
    vbyte text(300, 0x55);
    ASSERT_EQ(engine.block_command(0x41, false, text, 0), err_none);
    // An untimed write is answered once for each byte of the frame: 2 header bytes and 300 of
    // data.
    EXPECT_EQ(engine.transaction_log.back().second.size(), 302u);
    vbyte back;
    // The reply is 301 bytes with its acknowledge, while a first read bounded near 210 ms asks for
    // about 10, so the rest has to be fetched once the reply has begun.
    ASSERT_EQ(engine.block_command(0x41, true, back, 300), err_none);
    EXPECT_EQ(back, text);
}

// The bus-timer switch against the supply: its mode word changes and the link goes on
// in the new mode.
TEST_F(SimEngine, BusTimerSwitchChangesTheSuppliesMode)
{
    attach();
    engine.set_modes(true, true);
    ASSERT_TRUE(engine.connect("sim"));
    // This command still travels in the old mode; the supply changes over when it has taken it.
    ASSERT_EQ(engine.set_supply_bus_timers(false), err_none);
    EXPECT_FALSE(supply().bus_timered());
    // The host's own modes are set separately and have to follow the supply. Checksums go off as
    // well, since they are not allowed without bus timers.
    engine.set_modes(false, false);
    EXPECT_EQ(engine.firmware_revision(), 0x0105);
    // The way back works the same: the command goes out untimed and leaves the supply timed, while
    // the engine's modes would still have to be set to match.
    ASSERT_EQ(engine.set_supply_bus_timers(true), err_none);
    EXPECT_TRUE(supply().bus_timered());
}
