// SPDX-License-Identifier: GPL-3.0-or-later
// ovax-sim --replay: a session recorded against the simulated supply, saved as a
// capture, is answered byte for byte the same when played again.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/Ovax_com_except.h"
#include "protocol/Exchange_record.h"
#include "protocol/Ovax_proto.h"
#include "sim/Replay_supply.h"
#include "tests/sim/Sim_process.h"
#include "tests/support/Temp_dir.h"
#include "trace/Capture_file.h"

namespace {

using namespace std::chrono_literals;

// Runs one fixed session twice over: first against a normal ovax-sim, whose exchanges are saved as
// a capture, then against a second ovax-sim that plays the capture back. session() issues the
// commands while a recorder, subscribed to the same engine, collects what went over the line as
// outcome values. The replay passes if the collected lists are equal, so the commands and their
// order must not differ between the runs. Two further tests give the program damaged captures and
// expect it to refuse them with exit code 2.
struct outcome {
    transaction t;
    int result;
    bool operator==(const outcome&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when a comparison of
// outcomes fails.
void PrintTo(const outcome& o, std::ostream* os)
{
    auto hex = [os](const vbyte& v) {
        for (std::uint8_t b : v)
            *os << ' ' << std::hex << int(b) << std::dec;
        *os << " |";
    };
    *os << "result " << o.result << ":";
    hex(o.t.first);
    hex(o.t.second);
    hex(o.t.third);
}

// The engine's records of a session, as a capture holds them, and its exchanges as the
// monitor would show them with their outcome.
class recorder {
public:
    explicit recorder(ovax_protocol& e) : engine(e)
    {
        // The callback holds this, so a recorder has to stay where it was built for as long as it
        // is subscribed.
        sub = engine.subscribe_records([this](const exchange_record& r) {
            records.push_back(r);
            // The full record goes into the capture; the bytes and the result alone are what two
            // runs are compared by.
            seen.push_back({r.bytes, r.result});
        });
    }

    std::vector<exchange_record> records;
    std::vector<outcome> seen;

private:
    subscription sub;
    ovax_protocol& engine;
};

// sim_args shape the recording run only. The replaying program gets none of them, so a fault such
// as a wrong checksum has to come out of the capture itself.
struct replay_case {
    const char* name;
    std::vector<std::string> sim_args;
    bool bus_timers;
    bool checksums;
    // What the recording must hold for the case to mean something: an exchange of this
    // op with this result.
    exchange_op op = exchange_op::word_read;
    int result = err_none;
};

void PrintTo(const replay_case& c, std::ostream* os)
{
    *os << c.name;
}

// A few commands of each kind; a request made twice gets two different replies.
void session(ovax_protocol& e, const replay_case& c, const std::string& port)
{
    e.set_modes(c.bus_timers, c.checksums);
    // A failed ASSERT returns from session() alone and not from the calling test; it also requires
    // this function to return void.
    ASSERT_TRUE(e.connect(port));
    std::uint16_t w = 0x1234;
    e.word_command(0x40, false, w);
    e.word_command(0x40, true, w);
    // The second value makes the next read of 0x40 send the same request as before but get 0x5678
    // instead of 0x1234, so a replay that looked up replies by request alone would fail.
    w = 0x5678;
    e.word_command(0x40, false, w);
    e.word_command(0x40, true, w);
    e.word_command(0x3E, true, w);
    w = 0xBEEF;
    e.eeprom_word(0x10, false, w);
    e.eeprom_word(0x10, true, w);
    vbyte text = {'h', 'e', 'l', 'l', 'o'};
    e.block_command(0x41, false, text, 0);
    vbyte back;
    // Asks for 5 bytes, the length of the text just written.
    e.block_command(0x41, true, back, 5);
    e.close();
}

bool wait_for_error_text(sim_process& p, const std::string& text)
{
    // The program writes its message in its own time, so the text is polled every 10 ms for up to
    // 5 s. steady_clock keeps the limit unaffected by changes to the system time.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (p.error_output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class replay_program : public testing::TestWithParam<replay_case> {};

TEST_P(replay_program, SameRequestsGetTheRecordedTransactions)
{
    const replay_case& c = GetParam();
    temp_dir dir;
    const std::string capture = (dir.path / "session.jsonl").string();

    std::vector<outcome> recorded;
    std::vector<exchange_record> records;
    {
        sim_process sim(c.sim_args);
        const std::string port = sim.first_line();
        ASSERT_FALSE(port.empty());
        ovax_protocol e;
        recorder rec(e);
        session(e, c, port);
        // Copied out because the recorder ends with this block, while the lists are still needed
        // for the comparison.
        recorded = rec.seen;
        records = rec.records;
        capture_header h;
        h.port = port;
        h.bus_timers = c.bus_timers;
        h.checksums = c.checksums;
        std::string error;
        ASSERT_TRUE(save_capture(capture, h, rec.records, existing_file::refuse, error)) << error;
    }
    ASSERT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const exchange_record& r) { return r.op == c.op && r.result == c.result; }));

    // No other option is passed: the mode and the faults of the recording must follow from the
    // capture.
    sim_process replay({"--replay", capture});
    const std::string port = replay.first_line();
    ASSERT_FALSE(port.empty()) << replay.error_output();
    ovax_protocol e;
    {
        // A fresh recorder per round starts with empty lists, while the engine and the replaying
        // process carry on.
        recorder rec(e);
        session(e, c, port);
        EXPECT_EQ(rec.seen, recorded);
    }
    {
        // Played again from the start once its replies have run out.
        recorder rec(e);
        session(e, c, port);
        EXPECT_EQ(rec.seen, recorded);
    }
    // Neither round may have led to a complaint; this is checked before the unknown request below
    // adds one.
    EXPECT_EQ(replay.error_output(), "");

    // A request the capture does not hold: silence and one line naming it.
    ASSERT_TRUE(e.connect(port));
    std::uint16_t w = 0;
    // session() never uses command 0x77. The same silence is reported as err_timeout with bus
    // timers and as err_no_reply without them.
    EXPECT_EQ(e.word_command(0x77, true, w), c.bus_timers ? err_timeout : err_no_reply);
    EXPECT_TRUE(wait_for_error_text(replay, "ovax-sim: not in the capture, left unanswered: 13 77"))
        << replay.error_output();
    e.close();
    EXPECT_EQ(replay.stop(), 0);
}

// The last two arguments of a case name the exchange its recording must contain: err_crc on a word
// read for a wrong checksum, and a stray exchange for extra bytes in untimed mode. Case names
// become part of the test names, so they are unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    sim, replay_program,
    testing::Values(replay_case{"TimedWithChecksums", {}, true, true},
                    replay_case{"TimedWrongChecksum", {"--wrong-checksum"}, true, true, exchange_op::word_read, err_crc},
                    replay_case{"TimedWithoutChecksums", {}, true, false},
                    replay_case{"TimedExtraBytesWrongChecksum", {"--extra-bytes", "2", "--wrong-checksum"}, true, true,
                                exchange_op::word_read, err_crc},
                    replay_case{"Untimed", {"--mode", "untimed"}, false, false},
                    replay_case{"UntimedExtraBytes", {"--mode", "untimed", "--extra-bytes", "2"}, false, false,
                                exchange_op::stray}),
    [](const testing::TestParamInfo<replay_case>& i) { return std::string(i.param.name); });

TEST(replay_program, UnreadableCaptureExits2NamingTheLine)
{
    temp_dir dir;
    const std::string capture = (dir.path / "bad.jsonl").string();
    {
        std::ofstream f(capture);
        // The second line lacks its closing brace but does end in a newline, so it counts as a
        // malformed line and not as a file that was cut short.
        f << capture_header_line({}) << "\n" << "{\"n\":1,\"sent\":\"13 3E\"\n";
    }
    sim_process p({"--replay", capture});
    EXPECT_EQ(p.wait(), 2);
    const std::string err = p.error_output();
    EXPECT_EQ(err.rfind("ovax-sim: " + capture + ": line 2: ", 0), 0u) << err;
    EXPECT_TRUE(p.rest_of_output().empty());
}

// A capture cut short is not played in part, and the message says so.
TEST(replay_program, CutCaptureIsNotPlayedAndSaysSo)
{
    temp_dir dir;
    const std::string capture = (dir.path / "cut.jsonl").string();
    {
        exchange_record r;
        r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}, {}};
        std::ofstream f(capture);
        f << capture_header_line({}) << "\n";
        for (int i = 0; i < 11; ++i)
            f << capture_record_line(r) << "\n";
        // The first 40 characters, without a newline, leave the file as an interrupted write
        // would.
        f << capture_record_line(r).substr(0, 40);
    }
    sim_process p({"--replay", capture});
    EXPECT_EQ(p.wait(), 2);
    const std::string err = p.error_output();
    EXPECT_EQ(err.rfind("ovax-sim: " + capture +
                            ": line 13: the file ends in the middle of this line (it was cut short); "
                            "none of the 11 exchanges before it is replayed\n",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find("kept"), std::string::npos) << err;
}

} // namespace
