// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <random>

#include "protocol/Frame_rules.h"
#include "sim/Simulated_supply.h"

using namespace frame_rules;

namespace {

// The first flag selects timed frames and the second checksums. The third is true in all three
// sets, and the replies checked under timed_sums carry the CRC form of the checksum.
constexpr frame_modes timed_sums{true, true, true};
constexpr frame_modes timed_plain{true, false, true};
constexpr frame_modes untimed{false, false, true};

} // namespace

// The shared checksums agree with the simulated supply's own, written independently.
TEST(frame_rules, ChecksumsAgreeWithTheSimulatedSupply)
{
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 gen(7);
    for (int n = 0; n < 200; ++n) {
        // Lengths run from 0 to 8 again and again, so empty input is compared as well.
        sim_bytes b(static_cast<std::size_t>(n % 9));
        for (auto& x : b)
            x = static_cast<std::uint8_t>(gen());
        EXPECT_EQ(crc8(b), simulated_supply::crc8(b));
        EXPECT_EQ(additive_checksum(b), simulated_supply::additive(b));
        // The flag picks the algorithm: true for the CRC, false for the additive sum.
        EXPECT_EQ(checksum(b, true), crc8(b));
        EXPECT_EQ(checksum(b, false), additive_checksum(b));
    }
    // The additive form can be worked out by hand: 0x13 + 0x3E + 0x05 + 0x01 = 0x57, and 0x100 -
    // 0x57 = 0xA9, so the covered bytes and the checksum add up to zero in eight bits.
    EXPECT_EQ(word_reply_checksum(0x13, 0x3E, 0x05, 0x01, true), 0xD6);
    EXPECT_EQ(word_reply_checksum(0x13, 0x3E, 0x05, 0x01, false), 0xA9);
}

TEST(frame_rules, AcknowledgeAtAnOffset)
{
    struct row {
        bool read;
        std::size_t offset;
        std::uint8_t answer;
        ack_state want;
    };
    // A read is judged at offset 0 only; later answers are data and may be anything, 0xFF
    // included. A write expects the offset modulo 256, and 0xFF stops it unless that is the
    // expected value: offset 511 gives 255, so 0xFF is fine, while offset 512 gives 0, so 0xFF
    // means stopped.
    const row rows[] = {
        {true, 0, 0x00, ack_state::ok},         {true, 0, 0x01, ack_state::wrong},
        {true, 0, 0xFF, ack_state::wrong},      {true, 1, 0x5A, ack_state::ok},
        {true, 2, 0xFF, ack_state::ok},         {false, 0, 0x00, ack_state::ok},
        {false, 3, 0x03, ack_state::ok},        {false, 3, 0x04, ack_state::wrong},
        {false, 3, 0xFF, ack_state::stopped},   {false, 255, 0xFF, ack_state::ok},
        {false, 256, 0x00, ack_state::ok},      {false, 511, 0xFF, ack_state::ok},
        {false, 512, 0xFF, ack_state::stopped},
    };
    for (const row& r : rows)
        EXPECT_EQ(judge_ack(r.read, r.offset, r.answer), r.want) << "read " << r.read << " offset " << r.offset;
    EXPECT_EQ(expected_ack(true, 0), std::optional<std::uint8_t>(0x00));
    // Empty because a data byte has no expected value; a caller must not read this as an expected
    // 0x00.
    EXPECT_FALSE(expected_ack(true, 1));
    EXPECT_EQ(expected_ack(false, 257), std::optional<std::uint8_t>(0x01));
}

TEST(frame_rules, WholeWordReply)
{
    // Only the first two bytes enter the reply's checksum; the placeholders and the end byte do
    // not.
    const vbyte sent{0x13, 0x3E, 0x02, 0x03, 0xFF};
    const std::uint8_t good = word_reply_checksum(0x13, 0x3E, 0x05, 0x01, true);
    EXPECT_EQ(whole_word(sent, vbyte{0x00, 0x05, 0x01, good}, timed_sums), std::optional<std::uint16_t>(0x0105));
    // One flipped bit must cost the whole word. The cast is needed because the XOR yields an int,
    // which braces refuse to narrow.
    EXPECT_FALSE(whole_word(sent, vbyte{0x00, 0x05, 0x01, static_cast<std::uint8_t>(good ^ 1)}, timed_sums));
    EXPECT_FALSE(whole_word(sent, vbyte{0x00, 0x05, 0x01}, timed_sums)) << "the checksum never came";
    EXPECT_EQ(whole_word(sent, vbyte{0x00, 0x05, 0x01}, timed_plain), std::optional<std::uint16_t>(0x0105));
    EXPECT_FALSE(whole_word(sent, vbyte{0x00, 0x05}, untimed));
    EXPECT_EQ(whole_word(vbyte{0x13, 0x3E}, vbyte{0x00, 0x05, 0x01}, untimed), std::optional<std::uint16_t>(0x0105));
    // Untimed frames carry no checksums whatever the setting.
    EXPECT_EQ(whole_word(vbyte{0x13, 0x3E}, vbyte{0x00, 0x05, 0x01}, frame_modes{false, true, true}),
              std::optional<std::uint16_t>(0x0105));
    EXPECT_FALSE(whole_word({}, vbyte{0x00, 0x05, 0x01, good}, timed_sums)) << "no request to check against";
}

// The frames as the engine builds them (bytes in the comments).
TEST(frame_rules, RequestSizes)
{
    EXPECT_EQ(request_size(true, true, 2, timed_sums), 5u);   // 13 3E 02 03 FF
    EXPECT_EQ(request_size(true, true, 2, timed_plain), 4u);  // 13 3E 02 FF
    EXPECT_EQ(request_size(false, true, 2, timed_sums), 5u);  // 12 40 lo hi checksum
    // Address and command alone: placeholders and end byte exist only in timed reads, where the
    // host sends a byte for each further answer.
    EXPECT_EQ(request_size(true, true, 2, untimed), 2u);
    EXPECT_EQ(request_size(false, true, 2, untimed), 4u);
    // Two request bytes, fifteen placeholders from 0x02 to 0x10 and the end byte make 18.
    EXPECT_EQ(request_size(true, false, 16, timed_plain), 18u);
    EXPECT_EQ(request_size(true, false, 16, timed_sums), 18u) << "blocks never carry a checksum";
    EXPECT_EQ(request_size(false, false, 3, untimed), 5u);
}

TEST(frame_rules, AnswersOfACompleteExchange)
{
    // A read is answered by one acknowledge, the data and, for timed words with checksums, one
    // byte more: 1 + 2 + 1 = 4 here, 1 + 16 = 17 for the blocks. The end byte gets no answer, so a
    // timed read has one answer fewer than bytes sent. A write gets one for every byte of its
    // frame.
    EXPECT_EQ(expected_answers(true, true, 2, 5, timed_sums), 4u);
    EXPECT_EQ(expected_answers(true, true, 2, 4, timed_plain), 3u);
    EXPECT_EQ(expected_answers(true, true, 2, 2, untimed), 3u);
    EXPECT_EQ(expected_answers(false, true, 2, 5, timed_sums), 5u);
    EXPECT_EQ(expected_answers(false, true, 2, 2, untimed), 4u);
    EXPECT_EQ(expected_answers(true, false, 16, 18, timed_plain), 17u);
    EXPECT_EQ(expected_answers(true, false, 16, 2, untimed), 17u);
    EXPECT_EQ(expected_answers(false, false, 3, 5, timed_plain), 5u);
    EXPECT_EQ(between_bytes_limit, std::chrono::milliseconds(20));
}
