// SPDX-License-Identifier: GPL-3.0-or-later
// The stream decoder against the engine itself: the engine drives the simulated supply
// through a port that notes every byte on the line with its time, and the decoder, fed
// those two streams in chunks of every size, must give back the engine's own records.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "port/Ovax_com_except.h"
#include "protocol/Ovax_proto.h"
#include "tests/support/Tapped_port.h"
#include "trace/Exchange_decode.h"
#include "trace/Stream_decoder.h"
#include "tests/spy/Record_compare.h"

namespace {

using namespace spy_compare;

// Holds both sides of the comparison. The engine's own records go into made through its
// subscription, and the tapped port's bytes, with side and time, go into line. run() fills the two
// from one session, decode_line() turns line into records again, and the parameterised test
// expects these to match made. The hand-built and random traffic further down has no engine behind
// it, so it skips run() and checks expected operations, record numbers and byte totals instead.
struct run_result {
    std::vector<exchange_record> made;
    std::vector<line_byte> line;
};

// supply may be null, which leaves the simulated supply's configuration as run() set it.
// bus_timers and checksums are the modes given to the engine.
struct scenario {
    const char* name;
    std::function<void(supply_config&)> supply;
    bool bus_timers;
    bool checksums;
};

run_result run(const scenario& s)
{
    supply_config cfg;
    // The supply and the engine get the same timing flag, here and in set_modes, so both ends talk
    // the same way. It is set before the scenario's own change, which could therefore override it.
    cfg.bus_timered = s.bus_timers;
    // Calling an empty std::function throws std::bad_function_call, so scenarios with nullptr must
    // skip this.
    if (s.supply)
        s.supply(cfg);
    auto port = std::make_unique<tapped_port>(cfg);
    // The engine takes ownership of the port below. This plain pointer stays usable only as long
    // as the engine keeps the port, which is why the line is copied out before run() returns.
    tapped_port* tap = port.get();
    run_result out;
    ovax_protocol engine;
    engine.attach_port(std::move(port));
    engine.set_modes(s.bus_timers, s.checksums);
    // The callback writes into out by reference, so out is declared before the engine and outlives
    // it. The subscription is made before connect, so that records of the connection itself are
    // collected too.
    auto listening = engine.subscribe_records([&](const exchange_record& r) { out.made.push_back(r); });
    try {
        engine.connect("COM1");
        std::uint16_t w = 0;
        engine.word_command(0x3E, true, w);
        // Virtual time only: 300 ms of quiet between commands puts a clear gap in the byte times
        // without slowing the test.
        tap->idle(300 * sim_ms);
        w = 0x1234;
        engine.word_command(0x20, false, w);
        tap->idle(300 * sim_ms);
        engine.word_command(0x20, true, w);
        tap->idle(300 * sim_ms);
        // w is not set again here: the EEPROM write takes it as it stands after the read of
        // command 0x20.
        engine.eeprom_word(0x10, false, w);
        tap->idle(300 * sim_ms);
        engine.eeprom_word(0x10, true, w);
        tap->idle(300 * sim_ms);
        // Five bytes: a block of two or three has the layout of a word frame.
        vbyte text = {'h', 'e', 'l', 'l', 'o'};
        engine.block_command(0x21, false, text, 0);
        tap->idle(300 * sim_ms);
        vbyte got;
        engine.block_command(0x21, true, got, 5);
        tap->idle(300 * sim_ms);
        // Past offset 255, whose placeholder 0xFF looks like the end byte.
        engine.block_command(0x21, true, got, 300);
        tap->idle(300 * sim_ms);
    } catch (const ovax_com_except&) {
        // A supply that hung up: the records up to there still count.
    }
    // Outside the try block, so a session cut off by a hang-up still hands over the bytes that
    // match its records.
    out.line = tap->line;
    return out;
}

// Feeds the line in chunks of at most `chunk` bytes of one side and one time (0: each
// run of one side and one time whole).
std::vector<exchange_record> decode_line(const std::vector<line_byte>& line, std::size_t chunk)
{
    std::vector<exchange_record> got;
    stream_decoder d([&](exchange_record r) { got.push_back(std::move(r)); });
    std::size_t i = 0;
    while (i < line.size()) {
        vbyte piece;
        const line_byte& head = line[i];
        // feed takes one side and one time for a whole piece, so a piece ends where either
        // changes, even when chunk would allow more. Four bytes of one side and time with chunk 3
        // give pieces of 3 and 1. The first byte always matches head, so each turn of the outer
        // loop uses at least one byte.
        while (i < line.size() && line[i].side == head.side && line[i].t == head.t &&
               (chunk == 0 || piece.size() < chunk))
            piece.push_back(line[i++].b);
        d.feed(head.side, head.t, piece);
    }
    // Ends the stream, so that bytes the decoder is still holding come out as records before got
    // is returned.
    d.finish();
    return got;
}

// Each row gives the name, the change to the supply, the bus timers and the checksums, in that
// order. Faults are set on the supply's side only; the engine runs the same commands in every row
// until one throws.
const scenario scenarios[] = {
    {"timed with checksums", nullptr, true, true},
    {"timed without checksums", nullptr, true, false},
    {"untimed", nullptr, false, false},
    {"timed, additive checksum", [](supply_config& c) { c.model = "U-300"; }, true, true},
    {"timed, wrong checksum", [](supply_config& c) { c.faults.wrong_checksum = true; }, true, true},
    {"timed, wrong acknowledge at 0", [](supply_config& c) { c.faults.wrong_ack_at = 0; }, true, true},
    {"timed, wrong acknowledge at 1", [](supply_config& c) { c.faults.wrong_ack_at = 1; }, true, true},
    {"timed, wrong acknowledge at 2", [](supply_config& c) { c.faults.wrong_ack_at = 2; }, true, true},
    {"timed, wrong acknowledge at 3", [](supply_config& c) { c.faults.wrong_ack_at = 3; }, true, true},
    {"timed, wrong acknowledge at 4", [](supply_config& c) { c.faults.wrong_ack_at = 4; }, true, true},
    {"timed without checksums, wrong acknowledge at 3", [](supply_config& c) { c.faults.wrong_ack_at = 3; }, true,
     false},
    {"untimed, wrong answer at 0", [](supply_config& c) { c.faults.wrong_ack_at = 0; }, false, false},
    {"untimed, wrong answer at 1", [](supply_config& c) { c.faults.wrong_ack_at = 1; }, false, false},
    {"timed, stopped write", [](supply_config& c) { c.faults.stop_write_at = 2; }, true, true},
    {"timed, extra bytes", [](supply_config& c) { c.faults.extra_bytes = 3; }, true, true},
    {"untimed, extra bytes", [](supply_config& c) { c.faults.extra_bytes = 2; }, false, false},
    {"timed, silent", [](supply_config& c) { c.faults.silent = true; }, true, true},
    {"untimed, silent", [](supply_config& c) { c.faults.silent = true; }, false, false},
    {"timed, chatter after a wrong checksum",
     [](supply_config& c) {
         c.faults.chatter = true;
         c.faults.wrong_checksum = true;
     },
     true, true},
    {"timed, late answers", [](supply_config& c) { c.faults.delay = 40 * sim_ms; }, true, true},
    {"timed, hang-up mid-frame", [](supply_config& c) { c.faults.hang_up_after = 40; }, true, true},
};

class engine_traffic : public testing::TestWithParam<scenario> {};

TEST_P(engine_traffic, decodes_to_the_engines_records_in_chunks_of_any_size)
{
    const run_result r = run(GetParam());
    // With no records from the engine there would be nothing to compare, and the decoder would not
    // be tested.
    ASSERT_FALSE(r.made.empty());
    // Any value of SPY_DUMP, even an empty one, prints the engine's records and then the
    // decoder's, to set side by side when a scenario fails.
    if (std::getenv("SPY_DUMP")) {
        for (const auto& rec : r.made)
            std::printf("made %s\n", describe(rec).c_str());
        for (const auto& rec : decode_line(r.line, 0))
            std::printf("seen %s\n", describe(rec).c_str());
    }
    // The session runs once and its line is decoded anew for each size, so a difference between
    // sizes can only come from how the bytes were cut up.
    for (std::size_t chunk : {0, 1, 2, 3, 5, 7})
        expect_same(r.made, decode_line(r.line, chunk),
                    std::string(GetParam().name) + ", chunks of " +
                        (chunk ? std::to_string(chunk) : std::string("any")));
}

INSTANTIATE_TEST_SUITE_P(faults, engine_traffic, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& i) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique within the suite. "timed, silent"
                             // becomes "timed__silent", so a new scenario's name has to stay
                             // distinct after this replacement too.
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// Traffic the engine never makes: what another program, or a noisy line, may put there.
struct stream_case {
    const char* name;
    std::vector<line_byte> line;
    // The expected records in order. The reason is none for traffic that decodes and for stray
    // bytes; only undecoded records give another.
    std::vector<std::pair<exchange_op, undecoded_reason>> records;
};

// All bytes share one time, as in an untimed burst, so decode_line can feed them as one piece.
std::vector<line_byte> at(std::int64_t t, stream_side side, vbyte bytes)
{
    std::vector<line_byte> v;
    for (std::uint8_t b : bytes)
        v.push_back({side, t, b});
    return v;
}

// Appends the parts as given and does not sort them, so callers list them in order of time.
std::vector<line_byte> joined(std::initializer_list<std::vector<line_byte>> parts)
{
    std::vector<line_byte> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// A bus-timered exchange byte by byte: host byte, 1 ms, answer, 1 ms, next host byte.
std::vector<line_byte> timed_exchange(std::int64_t t, const vbyte& host, const vbyte& answers)
{
    std::vector<line_byte> v;
    for (std::size_t i = 0; i < host.size(); ++i) {
        v.push_back({stream_side::host, t, host[i]});
        t += 1000;
        // A host byte without an answer advances the time by 1 ms instead of 2. With four host
        // bytes and three answers from 0, the host sends at 0, 2000, 4000 and 6000 µs, the supply
        // answers at 1000, 3000 and 5000, and the last host byte stays unanswered. Answers beyond
        // the number of host bytes are dropped.
        if (i < answers.size()) {
            v.push_back({stream_side::supply, t, answers[i]});
            t += 1000;
        }
    }
    return v;
}

constexpr auto host = stream_side::host;
constexpr auto supply = stream_side::supply;
constexpr auto none = undecoded_reason::none;

TEST(stream_decoder, keeps_every_byte_of_traffic_that_makes_no_frame)
{
    // Reads here start with 0x13 and the command, then placeholders that count offsets from 0x02,
    // then 0xFF; writes start with 0x12, the command and the data. The two cases with a pause have
    // gaps of similar length: 403'000 to 520'000 µs and 409'000 to 520'000 µs. What follows
    // differs: 0x34 is expected to carry on the write, 0x13 to open a new frame.
    const std::vector<stream_case> cases = {
        {"noise from the supply between frames",
         joined({timed_exchange(0, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}), at(400'000, supply, {0x5A, 0xA5}),
                 timed_exchange(800'000, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01})}),
         {{exchange_op::word_read, none}, {exchange_op::stray, none}, {exchange_op::word_read, none}}},
        {"a host byte nothing answers",
         joined({timed_exchange(0, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}), at(400'000, host, {0x55})}),
         {{exchange_op::word_read, none}, {exchange_op::undecoded, undecoded_reason::unanswered}}},
        {"a client that gives up in the middle of a read",
         joined({timed_exchange(0, {0x13, 0x3F, 0x02, 0x03}, {0x00, 0x4F, 0x56, 0x2D}),
                 timed_exchange(400'000, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01})}),
         {{exchange_op::undecoded, undecoded_reason::cut_short}, {exchange_op::word_read, none}}},
        {"read placeholders that do not hold their offsets",
         timed_exchange(0, {0x13, 0x20, 0x07, 0x09, 0xFF}, {0x00, 0x01, 0x02, 0x03}),
         {{exchange_op::undecoded, undecoded_reason::not_a_frame}}},
        {"a busy client that pauses inside a write",
         joined({timed_exchange(0, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}),
                 timed_exchange(400'000, {0x12, 0x20}, {0x00, 0x01}),
                 timed_exchange(520'000, {0x34, 0x12, 0xDB}, {0x02, 0x03, 0x04})}),
         {{exchange_op::word_read, none}, {exchange_op::word_write, none}}},
        {"a pause in a write, then the supply's address: a new frame",
         joined({timed_exchange(0, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01}),
                 timed_exchange(400'000, {0x12, 0x21, 0x61, 0x62, 0x63}, {0x00, 0x01, 0x02, 0x03, 0x04}),
                 timed_exchange(520'000, {0x13, 0x3E, 0x02, 0xFF}, {0x00, 0x05, 0x01})}),
         {{exchange_op::word_read, none}, {exchange_op::block_write, none}, {exchange_op::word_read, none}}},
        {"an untimed burst too short for a frame, then a word write",
         joined({at(0, host, {0x55}), at(300'000, host, {0x12, 0x20, 0x34, 0x12}),
                 at(305'000, supply, {0x00, 0x01, 0x02, 0x03})}),
         {{exchange_op::undecoded, undecoded_reason::unanswered}, {exchange_op::word_write, none}}},
    };
    for (const stream_case& c : cases) {
        // timed_exchange gives each byte its own time, so the chunk size matters only for the
        // parts built with at().
        for (std::size_t chunk : {0, 1}) {
            const std::vector<exchange_record> got = decode_line(c.line, chunk);
            SCOPED_TRACE(c.name);
            // Guards the indexing of c.records below. A failed ASSERT leaves the whole test, so
            // the cases after it do not run.
            ASSERT_EQ(got.size(), c.records.size());
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].op, c.records[i].first) << describe(got[i]);
                EXPECT_EQ(got[i].reason, c.records[i].second);
                bytes += got[i].bytes.first.size() + got[i].bytes.second.size() + got[i].bytes.third.size();
            }
            // In the first case this is 7 bytes of a word read, 2 of noise and 7 of another read:
            // 16 in all.
            EXPECT_EQ(bytes, c.line.size()) << "every byte in exactly one record";
        }
    }
}

TEST(stream_decoder, keeps_every_byte_of_random_traffic_in_one_record)
{
    // Random sides, bytes biased to the protocol's own (addresses, sync, end byte), and
    // gaps from none to longer than any frame: every byte comes out exactly once.
    std::mt19937 gen(7);
    const std::uint8_t common[] = {0x12, 0x13, 0xF0, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x3E, 0x3F};
    // In microseconds. A gap of 0 lets neighbouring bytes of one side share a time, and without
    // such runs the chunk sizes below would make no difference.
    const std::int64_t gaps[] = {0, 500, 1'000, 30'000, 60'000, 120'000, 300'000};
    std::vector<line_byte> line;
    // 200'000 steps of up to 300'000 µs can reach 60'000'000'000, too much for 32 bits.
    std::int64_t t = 0;
    for (int i = 0; i < 200'000; ++i) {
        t += gaps[gen() % std::size(gaps)];
        // Half the bytes come from the table; the other half are the low eight bits of a fresh
        // draw, which may hit the same values.
        const auto b = gen() % 2 ? common[gen() % std::size(common)] : static_cast<std::uint8_t>(gen());
        line.push_back({gen() % 2 ? host : supply, t, b});
    }
    for (std::size_t chunk : {0, 1, 3}) {
        std::size_t bytes = 0;
        std::uint64_t last = 0;
        for (const exchange_record& r : decode_line(line, chunk)) {
            // Numbers start at 1 and rise by one, so a record that is skipped, repeated or out of
            // order shows up here.
            EXPECT_EQ(r.number, last + 1);
            last = r.number;
            bytes += r.bytes.first.size() + r.bytes.second.size() + r.bytes.third.size();
        }
        EXPECT_EQ(bytes, line.size());
    }
}

TEST(stream_decoder, learns_the_checksum_kind_from_the_identification_block)
{
    // An untimed identification read of a "U" model, then a bus-timered word read whose
    // checksum holds under both kinds' tests only for the additive one.
    vbyte id = {0x00, 'U', '-', '3', '0', '0', 0, 0, 0, 'S', 'I', 'M', '0', '0', '0', '0', '1'};
    // Taken over the address byte, the command and the two data bytes, without the placeholders
    // and the end byte.
    const std::uint8_t k = ovax_protocol::additive_checksum({0x13, 0x3E, 0x35, 0x31});
    std::vector<exchange_record> got;
    stream_decoder d([&](exchange_record r) { got.push_back(std::move(r)); });
    // The decoder starts out assuming CRC, so the false expected after the traffic has to come
    // from the identification.
    EXPECT_TRUE(d.crc_checksum());
    d.feed(host, 0, {0x13, 0x3F});
    d.feed(supply, 2'000, id);
    // Answers run one byte behind the frame: 0x35 follows the command, 0x31 follows placeholder
    // 0x02 and the checksum follows placeholder 0x03. The closing 0xFF gets no answer.
    for (const line_byte& b : timed_exchange(400'000, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x35, 0x31, k}))
        d.feed(b.side, b.t, &b.b, 1);
    d.finish();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].op, exchange_op::identification);
    EXPECT_FALSE(d.crc_checksum());
    EXPECT_FALSE(got[1].crc_checksum);
    EXPECT_EQ(judge_checksum(got[1]).state, checksum_state::ok);
    // The low byte comes first on the line: 0x35, then 0x31, make 0x3135.
    EXPECT_EQ(got[1].value, 0x3135);
}

}  // namespace
