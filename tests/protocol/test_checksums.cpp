// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "protocol/Ovax_proto.h"

// 0xF4 is the published check value of CRC-8 with polynomial 0x07, start value 0 and no
// reflection.
TEST(Checksums, Crc8KnownValues)
{
    const std::string digits = "123456789";
    EXPECT_EQ(ovax_protocol::crc8(vbyte(digits.begin(), digits.end())), 0xF4);
    // Single bytes are the table's own entries.
    EXPECT_EQ(ovax_protocol::crc8({0x00}), 0x00);
    // A single 1 bit leaves the polynomial itself, 0x07, and the next bit doubles it to 0x0E.
    EXPECT_EQ(ovax_protocol::crc8({0x01}), 0x07);
    EXPECT_EQ(ovax_protocol::crc8({0x02}), 0x0E);
    EXPECT_EQ(ovax_protocol::crc8({0x80}), 0x89);
    EXPECT_EQ(ovax_protocol::crc8({0xFF}), 0xF3);
    EXPECT_EQ(ovax_protocol::crc8({0x12, 0x00, 0x01, 0x00}), 0x5E);
    EXPECT_EQ(ovax_protocol::crc8({0x13, 0x3E, 0x05, 0x01}), 0xD6);
}

TEST(Checksums, AdditiveKnownValues)
{
    // The checksum is the negated byte sum: 0x12 + 0x01 is 0x13, and 0x100 - 0x13 is 0xED.
    EXPECT_EQ(ovax_protocol::additive_checksum({0x12, 0x00, 0x01, 0x00}), 0xED);
    EXPECT_EQ(ovax_protocol::additive_checksum({0x13, 0x3E, 0x05, 0x01}), 0xA9);
    EXPECT_EQ(ovax_protocol::additive_checksum({}), 0x00);
    // The sum 0x100 keeps a low byte of 0, whose negation is 0 again.
    EXPECT_EQ(ovax_protocol::additive_checksum({0x80, 0x80}), 0x00);
}
