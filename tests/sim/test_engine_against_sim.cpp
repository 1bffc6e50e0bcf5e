// SPDX-License-Identifier: GPL-3.0-or-later
// The engine over a real pseudo-terminal against the simulated supply, both as the
// ovax-sim program and served in-process.

#include <algorithm>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"
#include "tests/sim/Sim_process.h"

namespace {

enum class peer_kind { program, in_process };

// How a supply is set up: as ovax-sim's arguments and as the same thing in a config.
struct supply_setup {
    std::vector<std::string> args;
    std::function<void(supply_config&)> config = [](supply_config&) {};
};

class supply_peer {
public:
    supply_peer(peer_kind kind, const supply_setup& setup)
    {
        if (kind == peer_kind::program) {
            process = std::make_unique<sim_process>(setup.args);
            device = process->first_line();
        } else {
            supply_config cfg;
            setup.config(cfg);
            served = std::make_unique<pty_supply>(cfg);
            device = served->slave_path();
        }
    }
    const std::string& path() const { return device; }
    // The program ends on its own after a hang-up; the in-process server just stops.
    std::unique_ptr<sim_process> process;
    std::unique_ptr<pty_supply> served;

private:
    std::string device;
};

std::string kind_name(peer_kind k)
{
    return k == peer_kind::program ? "Program" : "InProcess";
}

void PrintTo(peer_kind k, std::ostream* os)
{
    *os << kind_name(k);
}

// --- A working supply, every kind of command -------------------------------------

class engine_against_sim : public testing::TestWithParam<peer_kind> {};

TEST_P(engine_against_sim, TimedCommandsWithChecksums)
{
    supply_peer peer(GetParam(), {});
    ASSERT_FALSE(peer.path().empty());
    ovax_protocol e;
    e.set_modes(true, true);
    ASSERT_TRUE(e.connect(peer.path()));
    EXPECT_EQ(e.firmware_revision(), 0x0105);
    EXPECT_EQ(e.model(), std::string("OV-1200"));
    EXPECT_EQ(e.serial_number(), std::string("SIM00001"));
    EXPECT_TRUE(e.uses_crc_checksum());

    std::uint16_t w = 0x1234;
    EXPECT_EQ(e.word_command(0x40, false, w), err_none);
    w = 0;
    EXPECT_EQ(e.word_command(0x40, true, w), err_none);
    EXPECT_EQ(w, 0x1234);

    w = 0xBEEF;
    EXPECT_EQ(e.eeprom_word(0x10, false, w), err_none);
    std::uint8_t b = 0;
    EXPECT_EQ(e.eeprom_byte(0x10, true, b), err_none);
    EXPECT_EQ(b, 0xEF);
    b = 0x7E;
    EXPECT_EQ(e.eeprom_byte(0x10, false, b), err_none);
    w = 0;
    EXPECT_EQ(e.eeprom_word(0x10, true, w), err_none);
    EXPECT_EQ(w, 0xEF7E);

    vbyte text = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(e.block_command(0x41, false, text, 0), err_none);
    vbyte back;
    EXPECT_EQ(e.block_command(0x41, true, back, 5), err_none);
    EXPECT_EQ(back, text);
}

TEST_P(engine_against_sim, UntimedCommands)
{
    supply_peer peer(GetParam(), {{"--mode", "untimed", "--model", "U-7", "--serial", "12345678", "--firmware", "0x3132"},
                                  [](supply_config& c) {
                                      c.bus_timered = false;
                                      c.model = "U-7";
                                      c.serial = "12345678";
                                      c.firmware = 0x3132;
                                  }});
    ovax_protocol e;
    e.set_modes(false, false);
    ASSERT_TRUE(e.connect(peer.path()));
    EXPECT_EQ(e.firmware_revision(), 0x3132);
    EXPECT_EQ(e.model(), std::string("U-7\0\0\0\0", 7));
    EXPECT_EQ(e.serial_number(), std::string("12345678"));
    EXPECT_FALSE(e.uses_crc_checksum());

    std::uint16_t w = 0xA55A;
    EXPECT_EQ(e.eeprom_word(0x20, false, w), err_none);
    w = 0;
    EXPECT_EQ(e.eeprom_word(0x20, true, w), err_none);
    EXPECT_EQ(w, 0xA55A);

    vbyte text = {'a', 'b', 'c'};
    EXPECT_EQ(e.block_command(0x41, false, text, 0), err_none);
    vbyte back;
    EXPECT_EQ(e.block_command(0x41, true, back, 3), err_none);
    EXPECT_EQ(back, text);
}

// The window's switch: read the mode word, change bit 0, write it back in the old
// mode, then talk in the new one.
TEST_P(engine_against_sim, ModeSwitchThroughCommand0)
{
    supply_peer peer(GetParam(), {});
    ovax_protocol e;
    e.set_modes(true, true);
    ASSERT_TRUE(e.connect(peer.path()));

    std::uint16_t mode = 0;
    ASSERT_EQ(e.word_command(0x00, true, mode), err_none);
    EXPECT_EQ(mode, 0x0001);
    mode = static_cast<std::uint16_t>(mode & ~1u);
    ASSERT_EQ(e.word_command(0x00, false, mode), err_none);

    e.set_modes(false, false);
    std::uint16_t w = 0;
    EXPECT_EQ(e.word_command(0x3E, true, w), err_none);
    EXPECT_EQ(w, 0x0105);
    mode = 0x0001;
    ASSERT_EQ(e.word_command(0x00, false, mode), err_none);

    e.set_modes(true, true);
    w = 0;
    EXPECT_EQ(e.word_command(0x3E, true, w), err_none);
    EXPECT_EQ(w, 0x0105);
}

// A host that goes away in the middle of a frame: the supply is ready again for the
// next one.
TEST_P(engine_against_sim, HostDisappearingMidFrame)
{
    supply_peer peer(GetParam(), {});
    {
        ovax_ser_com port;
        ASSERT_TRUE(port.open(peer.path()));
        EXPECT_EQ(port.transfer_byte(0x13), 0x00);
        EXPECT_EQ(port.transfer_byte(0x3E), 0x05);
        port.close();
    }
    ovax_protocol e;
    e.set_modes(true, true);
    EXPECT_TRUE(e.connect(peer.path()));
    EXPECT_EQ(e.firmware_revision(), 0x0105);
    if (peer.process) {
        EXPECT_FALSE(peer.process->wait(std::chrono::milliseconds(0))) << "still serving";
    }
}

INSTANTIATE_TEST_SUITE_P(sim, engine_against_sim, testing::Values(peer_kind::program, peer_kind::in_process),
                         [](const testing::TestParamInfo<peer_kind>& i) { return kind_name(i.param); });

// --- Faults, and the error code each one provokes ---------------------------------

struct fault_case {
    std::string name;
    supply_setup setup;
    bool bus_timers;
    std::function<void(ovax_protocol&, const std::string& path, supply_peer&)> run;
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.name;
}

void connect_fails_with(ovax_protocol& e, const std::string& path, std::int8_t code)
{
    EXPECT_FALSE(e.connect(path));
    EXPECT_EQ(e.last_error, code);
}

std::vector<fault_case> fault_cases()
{
    return {
        {"SilentTimed", {{"--silent"}, [](supply_config& c) { c.faults.silent = true; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) { connect_fails_with(e, path, err_timeout); }},
        {"SilentUntimed",
         {{"--silent", "--mode", "untimed"},
          [](supply_config& c) {
              c.faults.silent = true;
              c.bus_timered = false;
          }},
         false,
         [](ovax_protocol& e, const std::string& path, supply_peer&) { connect_fails_with(e, path, err_no_reply); }},
        {"WrongAck", {{"--wrong-ack", "0"}, [](supply_config& c) { c.faults.wrong_ack_at = 0; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) { connect_fails_with(e, path, err_ack); }},
        {"WrongAckInWrite", {{"--wrong-ack", "4"}, [](supply_config& c) { c.faults.wrong_ack_at = 4; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) {
             ASSERT_TRUE(e.connect(path));
             std::uint16_t w = 0x1234;
             EXPECT_EQ(e.word_command(0x40, false, w), err_ack);
             EXPECT_EQ(e.word_command(0x40, true, w), err_none) << "recovered";
             EXPECT_EQ(w, 0x0000) << "the refused write was not applied";
         }},
        {"WrongChecksum", {{"--wrong-checksum"}, [](supply_config& c) { c.faults.wrong_checksum = true; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) {
             ASSERT_TRUE(e.connect(path)) << "identification runs without checksums";
             std::uint16_t w = 0;
             EXPECT_EQ(e.word_command(0x3E, true, w), err_crc);
             e.set_modes(true, false);
             EXPECT_EQ(e.word_command(0x3E, true, w), err_none);
         }},
        {"SlowBeyondTheReadTimeOut", {{"--delay", "50"}, [](supply_config& c) { c.faults.delay = 50 * sim_ms; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) { connect_fails_with(e, path, err_timeout); }},
        {"SlowWithinTheReadTimeOut", {{"--delay", "8"}, [](supply_config& c) { c.faults.delay = 8 * sim_ms; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) {
             EXPECT_TRUE(e.connect(path));
             EXPECT_EQ(e.firmware_revision(), 0x0105);
         }},
        {"ChatterOutlastsTheRecovery",
         {{"--chatter", "--wrong-checksum"},
          [](supply_config& c) {
              c.faults.chatter = true;
              c.faults.wrong_checksum = true;
          }},
         true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) {
             ASSERT_TRUE(e.connect(path));
             std::uint16_t w = 0;
             EXPECT_EQ(e.word_command(0x3E, true, w), err_crc);
             const vbyte& sent = e.transaction_log.back().first;
             EXPECT_GT(std::count(sent.begin(), sent.end(), 0xF0), 10) << "gave up by its bound";
         }},
        {"ExtraBytes", {{"--extra-bytes", "2"}, [](supply_config& c) { c.faults.extra_bytes = 2; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer&) {
             ASSERT_TRUE(e.connect(path));
             std::uint16_t w = 0;
             EXPECT_EQ(e.word_command(0x3E, true, w), err_none);
             EXPECT_EQ(e.transaction_log.back().third, (vbyte{0xEE, 0xEE}));
         }},
        {"HangUp", {{"--hang-up-after", "3"}, [](supply_config& c) { c.faults.hang_up_after = 3; }}, true,
         [](ovax_protocol& e, const std::string& path, supply_peer& peer) {
             try {
                 e.connect(path);
                 ADD_FAILURE() << "the recovery cannot write to a line that is gone";
             } catch (const ovax_com_except& x) {
                 EXPECT_EQ(x.code, err_no_port);
             }
             if (peer.process) {
                 EXPECT_EQ(peer.process->wait(), 0);
                 EXPECT_NE(peer.process->error_output().find("hung up"), std::string::npos);
             }
         }},
    };
}

class engine_against_faults : public testing::TestWithParam<std::tuple<peer_kind, fault_case>> {};

TEST_P(engine_against_faults, ProvokesItsCode)
{
    const auto& [kind, c] = GetParam();
    supply_peer peer(kind, c.setup);
    ASSERT_FALSE(peer.path().empty());
    ovax_protocol e;
    e.set_modes(c.bus_timers, c.bus_timers);
    c.run(e, peer.path(), peer);
}

INSTANTIATE_TEST_SUITE_P(sim, engine_against_faults,
                         testing::Combine(testing::Values(peer_kind::program, peer_kind::in_process),
                                          testing::ValuesIn(fault_cases())),
                         [](const testing::TestParamInfo<std::tuple<peer_kind, fault_case>>& i) {
                             return kind_name(std::get<0>(i.param)) + std::get<1>(i.param).name;
                         });

} // namespace

namespace {

// A supply that sends 12 bytes more after every frame: the bytes left waiting show as
// an entry of their own and identification still reads the supply's own texts.
// ovax-sim's arguments, in untimed mode unless timers.
std::vector<std::string> in_mode(bool timers, std::vector<std::string> args)
{
    if (!timers) {
        args.push_back("--mode");
        args.push_back("untimed");
    }
    return args;
}

class stray_bytes : public testing::TestWithParam<bool> {};

TEST_P(stray_bytes, IdentificationIsNotBuiltFromThem)
{
    const bool timers = GetParam();
    sim_process sim(in_mode(timers, {"--extra-bytes", "12"}));
    const std::string path = sim.first_line();
    ASSERT_FALSE(path.empty());
    ovax_protocol e;
    e.set_modes(timers, false);
    ASSERT_TRUE(e.connect(path));
    EXPECT_EQ(e.firmware_revision(), 0x0105);
    EXPECT_EQ(e.model(), std::string("OV-1200"));
    EXPECT_EQ(e.serial_number(), std::string("SIM00001"));
    // The refresh's firmware and identification reads each found the previous read's
    // extra bytes waiting (all 12 untimed; timed, the 2 its trailing read left).
    const vbyte stray(timers ? 2 : 12, 0xEE);
    ASSERT_EQ(e.transaction_log.size(), 4u);
    EXPECT_EQ(e.transaction_log[0], (transaction{{}, {}, stray}));
    EXPECT_EQ(e.transaction_log[2], (transaction{{}, {}, stray}));
}

INSTANTIATE_TEST_SUITE_P(sim, stray_bytes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Timed" : "Untimed"; });

// The engine's records against a supply on a 9600-baud line: times run forward, there
// is one record per log entry, and a supply that answers D ms late shows a reply
// latency D ms longer than one that answers at once (the line's and the simulated
// supply's own share is the same in both).
class exchange_records : public testing::TestWithParam<bool> {
protected:
    // The median reply latency, in ms, over a few exchanges with a supply that answers
    // delay_ms late (a busy machine holds up a few of them).
    double median_latency(int delay_ms)
    {
        const bool timers = GetParam();
        sim_process sim(in_mode(timers, {"--line-rate", "9600", "--delay", std::to_string(delay_ms)}));
        const std::string path = sim.first_line();
        EXPECT_FALSE(path.empty());
        ovax_protocol e;
        e.set_modes(timers, timers);
        std::vector<exchange_record> records;
        const subscription sub = e.subscribe_records([&](const exchange_record& r) { records.push_back(r); });
        EXPECT_TRUE(e.connect(path));
        e.transaction_log.clear();
        records.clear();

        std::uint16_t w = 0;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(e.word_command(0x3E, true, w), err_none);
        vbyte data;
        EXPECT_EQ(e.block_command(0x3F, true, data, 16), err_none);
        EXPECT_EQ(records.size(), e.transaction_log.size());
        for (std::size_t i = 0; i < std::min(records.size(), e.transaction_log.size()); ++i)
            EXPECT_EQ(records[i].bytes, e.transaction_log[i]);

        std::vector<double> latencies;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const exchange_record& r = records[i];
            SCOPED_TRACE(i);
            EXPECT_GE(r.first_answer_us, 0);
            EXPECT_LE(r.first_answer_us, r.last_answer_us);
            EXPECT_LE(r.last_answer_us, r.end_us);
            EXPECT_LE(r.request_done_us, r.end_us);
            if (i > 0) {
                EXPECT_GT(r.start_us, records[i - 1].start_us);
            }
            // Bus-timered, the answers interleave with the request: count from the
            // first byte out.
            const double latency_ms = (r.first_answer_us - (timers ? 0 : r.request_done_us)) / 1000.0;
            EXPECT_GE(latency_ms, delay_ms) << "no answer before the supply's delay";
            latencies.push_back(latency_ms);
        }
        if (latencies.empty())
            return -1;
        std::sort(latencies.begin(), latencies.end());
        return latencies[latencies.size() / 2];
    }
};

TEST_P(exchange_records, LatencyTimesAndOneRecordPerEntry)
{
    constexpr int delay_ms = 6;
    const double prompt = median_latency(0);
    const double late = median_latency(delay_ms);
    EXPECT_NEAR(late - prompt, delay_ms, 2.0) << "prompt " << prompt << " ms, late " << late << " ms";
}

// Untimed only: bus-timered, each byte's answer waits on a busy machine's scheduling
// against the 30 ms read time-out, which makes a timing test there a test of the load.
INSTANTIATE_TEST_SUITE_P(sim, exchange_records, testing::Values(false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Timed" : "Untimed"; });

} // namespace
