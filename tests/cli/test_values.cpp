// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers and bytes as users type them.

#include <gtest/gtest.h>

#include "cli/Values.h"

namespace {

// Checks the parsers for typed numbers and bytes against tables of accepted and refused texts. An
// empty optional means refused: 256 is over the limit 0xFF, 3E lacks its 0x, and signs or spaces
// are not skipped.
TEST(cli_values, NumbersInHexOrDecimal)
{
    struct row {
        const char* text;
        std::uint32_t max;
        std::optional<std::uint32_t> value;
    };
    const row rows[] = {
        {"0x3E", 0xFF, 0x3E},   {"0X3e", 0xFF, 0x3E},  {"62", 0xFF, 62},     {"0", 0xFF, 0},
        {"255", 0xFF, 255},     {"256", 0xFF, {}},     {"0x100", 0xFF, {}},  {"0xFFFF", 0xFFFF, 0xFFFF},
        {"", 0xFF, {}},         {"0x", 0xFF, {}},      {"-1", 0xFF, {}},     {"+1", 0xFF, {}},
        {"3E", 0xFF, {}},       {"0x3G", 0xFF, {}},    {" 1", 0xFF, {}},     {"1 ", 0xFF, {}},
        {"99999999999", 0xFFFFFFFF, {}},               {"0x1_0", 0xFF, {}},
    };
    for (const row& r : rows)
        EXPECT_EQ(parse_value(r.text, r.max), r.value) << "'" << r.text << "'";
}

TEST(cli_values, HexBytes)
{
    // Spaces between bytes and the 0x prefix are both optional.
    EXPECT_EQ(parse_typed_bytes("48 65 6C"), (vbyte{0x48, 0x65, 0x6C}));
    EXPECT_EQ(parse_typed_bytes("0x48 0x65"), (vbyte{0x48, 0x65}));
    EXPECT_EQ(parse_typed_bytes("48656c"), (vbyte{0x48, 0x65, 0x6C}));
    // Empty text is a valid sequence of no bytes, not a refusal.
    EXPECT_EQ(parse_typed_bytes(""), vbyte{});
    // An odd digit count such as 486 is refused, not padded.
    for (const char* bad : {"4", "486", "4G", "0x", "+1", "48 -1"})
        EXPECT_FALSE(parse_typed_bytes(bad)) << "'" << bad << "'";
}

} // namespace
