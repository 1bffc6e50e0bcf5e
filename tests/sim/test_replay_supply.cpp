// SPDX-License-Identifier: GPL-3.0-or-later
// The replaying peer on a virtual clock: what a real host cannot easily make happen.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/Replay_supply.h"

namespace {

// Feeds a replay_supply directly, with no process or serial device, and with time as a plain
// number chosen by the test. talk() passes bytes to receive() and then asks take_answers() for
// what has come due, so long silences cost no real time. Times have to run forwards from call to
// call on one supply. Requests that match nothing recorded reach the test through the callback
// given to the constructor.
struct heard_answer {
    sim_bytes bytes;
    // -1 means that nothing was answered, since the tests use times from 0 upwards.
    sim_time first_due = -1;
};

// Hands the bytes over at `at`, then lets `wait` pass and collects what was answered.
heard_answer talk(replay_supply& p, const sim_bytes& bytes, sim_time at, sim_time wait)
{
    // All bytes get the same time, so they arrive as one burst without a gap.
    for (std::uint8_t b : bytes)
        p.receive(b, at);
    heard_answer h;
    for (const supply_answer& a : p.take_answers(at + wait)) {
        if (h.bytes.empty())
            h.first_due = a.due;
        h.bytes.push_back(a.byte);
    }
    return h;
}

TEST(replay_supply, RecoveryBytesAnswerEachSyncByteThenTrailingBytesWait)
{
    // A read whose checksum was wrong, followed by three sync cycles that each got
    // 0xF0 0x3C, and two trailing bytes.
    replay_exchange ex;
    ex.sent = {0x13, 0x3E, 0x02, 0x03, 0xF0, 0xF0, 0xF0};
    ex.answers = {0x00, 0x05, 0x01, 0x57};
    ex.after = {0xF0, 0x3C, 0xF0, 0x3C, 0xF0, 0x3C, 0xEE, 0xEE};
    // Three cycles with 6 answer bytes give two per sync byte; the other two of the 8 bytes in
    // after are the trailing 0xEE 0xEE.
    ex.recovery_cycles = 3;
    ex.recovery_bytes = 6;
    std::vector<sim_bytes> unknown;
    replay_supply p({ex}, [&](const sim_bytes& b, std::size_t) { unknown.push_back(b); });

    sim_time t = 0;
    // With a wait of 0 each byte must be answered at once, and by exactly one byte.
    for (std::uint8_t b : sim_bytes{0x13, 0x3E, 0x02, 0x03})
        EXPECT_EQ(talk(p, {b}, t += sim_ms, 0).bytes.size(), 1u);
    for (int cycle = 0; cycle < 3; ++cycle) {
        t += 25 * sim_ms;
        EXPECT_EQ(talk(p, {0xF0}, t, 20 * sim_ms).bytes, (sim_bytes{0xF0, 0x3C})) << cycle;
    }
    // No bytes are sent here; time alone passes.
    const heard_answer tail = talk(p, {}, t + 20 * sim_ms, 200 * sim_ms);
    EXPECT_EQ(tail.bytes, (sim_bytes{0xEE, 0xEE}));
    // The wait is measured from the last sync byte, sent at t, and not from its answers.
    EXPECT_EQ(tail.first_due, t + replay_supply::after_answered_recovery);
    EXPECT_TRUE(unknown.empty());
}

TEST(replay_supply, UntimedFrameThatCouldGoOnWaitsForSilence)
{
    replay_exchange shorter{false, false, {0x12, 0x41, 0x61, 0x62}, {0x00, 0x01, 0x02, 0x03}, {}, 0, 0};
    replay_exchange longer{false, false, {0x12, 0x41, 0x61, 0x62, 0x63}, {0x00, 0x01, 0x02, 0x03, 0x04}, {}, 0, 0};
    replay_supply p({shorter, longer});

    // These four bytes are also the start of the longer frame, so the supply cannot yet tell which
    // one it is hearing.
    heard_answer h = talk(p, shorter.sent, 0, 0);
    EXPECT_TRUE(h.bytes.empty());
    h = talk(p, {}, 0, replay_supply::untimed_settle);
    EXPECT_EQ(h.bytes, shorter.answers);

    h = talk(p, longer.sent, 100 * sim_ms, 0);
    // Nothing recorded goes on beyond the fifth byte, so the answer is due without waiting for
    // silence.
    EXPECT_EQ(h.bytes, longer.answers);
    EXPECT_EQ(h.first_due, 100 * sim_ms);
}

TEST(replay_supply, RepliesInOrderThenOverAgainStrayBytesFollowTheirExchange)
{
    replay_exchange first{false, false, {0x13, 0x40}, {0x00, 0x34, 0x12}, {}, 0, 0};
    replay_exchange stray;
    stray.stray = true;
    stray.after = {0xEE};
    replay_exchange second{false, false, {0x13, 0x40}, {0x00, 0x78, 0x56}, {}, 0, 0};
    std::vector<sim_bytes> unknown;
    replay_supply p({first, stray, second}, [&](const sim_bytes& b, std::size_t) { unknown.push_back(b); });
    // Three entries went in, but the stray one answers no request and is not counted.
    ASSERT_EQ(p.recorded(), 2u);

    sim_time t = 0;
    EXPECT_EQ(talk(p, {0x13, 0x40}, t, sim_ms).bytes, (sim_bytes{0x00, 0x34, 0x12, 0xEE}));
    EXPECT_EQ(talk(p, {0x13, 0x40}, t += 100 * sim_ms, sim_ms).bytes, (sim_bytes{0x00, 0x78, 0x56}));
    // Both recorded replies are used up, so the first comes round again, together with its stray
    // byte.
    EXPECT_EQ(talk(p, {0x13, 0x40}, t += 100 * sim_ms, sim_ms).bytes, (sim_bytes{0x00, 0x34, 0x12, 0xEE}));

    // Not recorded: silence, and one report once the host has given up.
    EXPECT_TRUE(talk(p, {0x13, 0x41}, t += 100 * sim_ms, sim_ms).bytes.empty());
    EXPECT_TRUE(unknown.empty());
    EXPECT_TRUE(talk(p, {}, t, replay_supply::given_up).bytes.empty());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0], (sim_bytes{0x13, 0x41}));
    // With the report made nothing is left pending, so there is no time at which the supply needs
    // to be called again.
    EXPECT_EQ(p.next_deadline(), std::nullopt);
}

TEST(replay_supply, EmptyCaptureAnswersNothingAndNamesWhatItHeard)
{
    std::vector<std::pair<sim_bytes, std::size_t>> unknown;
    replay_supply p({}, [&](const sim_bytes& b, std::size_t n) { unknown.emplace_back(b, n); });
    EXPECT_TRUE(talk(p, {0xF0}, 0, replay_supply::given_up).bytes.empty());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0], std::make_pair(sim_bytes{0xF0}, std::size_t{1}));

    // A host that never falls silent: the first bytes are named, the rest counted.
    sim_time t = 1000 * sim_ms;
    // The bytes come 1 ms apart, so the silence that triggers a report does not occur until the
    // loop is over.
    for (int i = 0; i < 10'000; ++i)
        p.receive(static_cast<std::uint8_t>(i), t += sim_ms);
    p.take_answers(t + replay_supply::given_up);
    ASSERT_EQ(unknown.size(), 2u);
    // The named bytes are capped at max_named, while the count still covers all 10,000.
    EXPECT_EQ(unknown[1].first.size(), replay_supply::max_named);
    EXPECT_EQ(unknown[1].second, 10'000u);
}

} // namespace
