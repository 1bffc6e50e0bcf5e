// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "port/Ovax_com_except.h"
#include "trace/Words.h"

// The exception keeps the fixed messages of 1 to 5; the table must say the same, and
// every other code must read as the exception's catch-all.
TEST(words, result_sentences_agree_with_the_exception)
{
    // The expected text comes from the exception itself, so a change to one of the two wordings
    // alone fails here.
    for (int code = err_crc; code <= err_unsupported; ++code)
        EXPECT_EQ(words_for_result(code).sentence, ovax_com_except::message_for(static_cast<std::int8_t>(code)))
            << code;
    // Codes outside the table, with both ends of the int8_t range among them. Code 6 is left out
    // because the table has a wording of its own for it, checked in the next test.
    for (int code : {7, 127, -1, -128})
        EXPECT_EQ(words_for_result(code).sentence, ovax_com_except::message_for(static_cast<std::int8_t>(code)))
            << code;
}

TEST(words, every_code_has_its_own_name_and_code_six_one_wording)
{
    std::set<std::string_view> names;
    for (int code = err_none; code <= err_no_reply; ++code) {
        const result_words& w = words_for_result(code);
        EXPECT_FALSE(w.name.empty()) << code;
        EXPECT_FALSE(w.sentence.empty()) << code;
        names.insert(w.name);
    }
    // The set drops duplicates: two codes sharing a name would leave fewer than seven.
    EXPECT_EQ(names.size(), 7u);
    EXPECT_EQ(words_for_result(err_no_reply).name, "no_reply");
    EXPECT_EQ(words_for_result(err_no_reply).constant, "err_no_reply");
    EXPECT_EQ(result_text(err_no_reply), "code 6: " + std::string(words_for_result(err_no_reply).sentence));
    EXPECT_EQ(result_text(err_timeout), "code 4: COM device has timed out at 2 seconds delay.");
    // The addresses are compared: unknown codes share one entry, also 200, which does not fit an
    // int8_t.
    EXPECT_EQ(&words_for_result(200), &words_for_result(-5));
    EXPECT_EQ(words_for_result(200).name, "error");
}

TEST(words, notations)
{
    // A letter, a zero, the backslash, 0x7F and a trailing space: the bytes on which the notations
    // differ.
    const vbyte b = {0x4F, 0x00, 0x5C, 0x7F, 0x20};
    EXPECT_EQ(hex_bytes(b), "4F 00 5C 7F 20");
    // The backslash is itself written as an escape, so a literal one cannot be confused with the
    // start of \x00. The space stays as it is.
    EXPECT_EQ(printable_text(b), "O\\x00\\x5C\\x7F ");
    // The length is given because a plain literal would end at the embedded zero.
    EXPECT_EQ(printable_text(std::string("O\0\\", 3)), "O\\x00\\x5C");
    // One character per byte: the zero and 0x7F become dots, while the backslash stays.
    EXPECT_EQ(printable_dots(b), "O.\\. ");
    EXPECT_EQ(hex_byte(0x3E), "0x3E");
    EXPECT_EQ(hex_word(0x0105), "0x0105");
    EXPECT_EQ(up_to_zero(std::string("OV\0-1200", 8)), "OV");
    EXPECT_EQ(up_to_zero("OV-1200"), "OV-1200");
    EXPECT_EQ(checksum_kind_name(kind_of(true)), "CRC-8");
    EXPECT_EQ(checksum_kind_name(kind_of(false)), "additive");
    EXPECT_EQ(checksum_kind_name(checksum_kind::none), "none");
    // The key is a second spelling beside the name: crc8 for CRC-8, while additive reads the same
    // in both.
    EXPECT_EQ(checksum_kind_key(kind_of(true)), "crc8");
    EXPECT_EQ(checksum_kind_key(kind_of(false)), "additive");
}

// The status line's words about a supply, for the window and brontel-cli alike.
TEST(words, status_line_about_a_supply)
{
    const std::string port = "/dev/ttyUSB0";
    // The texts are made while the table is filled; the loop below only compares.
    struct row {
        std::string got;
        std::string expected;
    } rows[] = {
        {no_answer_text("COM3"),
         "COM3: port open, no answer from the supply: check the cable, the PSU address and the Bus Timers setting"},
        {connected_text(port, "OV-1200", "SIM00001", "05.01"),
         "/dev/ttyUSB0: OV-1200, serial SIM00001, firmware 05.01"},
        // The window shows the identity texts up to their first zero byte; so does the line.
        {connected_text(port, std::string("OV-1200\0\0\0", 10), std::string("SIM00001\0X", 10), "05.01"),
         "/dev/ttyUSB0: OV-1200, serial SIM00001, firmware 05.01"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.got, r.expected);
}
