// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Words.h"

#include <cstdio>

#include "port/Ovax_com_except.h"

namespace {

// Index 7 is the entry for every code outside 0 to 6.
constexpr std::size_t other = 7;

// The position in the table is the code itself, so a new code has to keep the order, with the
// "error" entry moved last and `other` changed to match. The table is built on the first call and
// lives until the program ends, so references into it stay good.
const result_words* result_table()
{
    // The messages of 1 to 5 are the exception's, word for word: it keeps them, this
    // table repeats them rather than rewording what users and scripts already know.
    static const result_words table[] = {
        {"ok", "OK", "success", "err_none"},
        {"crc", ovax_com_except::message_for(err_crc), "a word read's checksum was wrong", "err_crc"},
        {"ack", ovax_com_except::message_for(err_ack), "an answer broke the acknowledge rules", "err_ack"},
        {"no_port", ovax_com_except::message_for(err_no_port), "no port attached", "err_no_port"},
        {"timeout", ovax_com_except::message_for(err_timeout), "the supply did not answer in time", "err_timeout"},
        {"unsupported", ovax_com_except::message_for(err_unsupported), "", "err_unsupported"},
        {"no_reply", "No reply, or an incomplete one, from power supply.", "no reply at all, or an incomplete one",
         "err_no_reply"},
        {"error", ovax_com_except::message_for(-1), "", ""},
    };
    return table;
}

}  // namespace

const result_words& words_for_result(int code)
{
    // The range is tested before the cast, because a negative code would turn into a huge index.
    // Code 4 gives entry 4; -1 and 9 both give entry 7.
    const auto i = code >= err_none && code <= err_no_reply ? static_cast<std::size_t>(code) : other;
    return result_table()[i];
}

std::string result_text(std::int8_t code)
{
    // Success is the bare "OK", without a number. Any other code keeps its own number, even one
    // outside the table that shares the general sentence.
    if (code == err_none)
        return std::string(words_for_result(code).sentence);
    return "code " + std::to_string(code) + ": " + std::string(words_for_result(code).sentence);
}

std::string hex_byte(std::uint8_t b)
{
    // Four characters and the closing zero.
    char s[5];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

std::string hex_word(std::uint16_t w)
{
    char s[7];
    std::snprintf(s, sizeof s, "0x%04X", w);
    return s;
}

std::string hex_bytes(const vbyte& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits and a blank for each byte, one character more than is needed.
    s.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        // The high half comes first: 0x3E gives digits[3] and digits[14], "3E".
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

std::optional<vbyte> parse_hex_bytes(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    vbyte out;
    // No text means no bytes, a valid result and not a failure. The length test below would refuse
    // it.
    if (text.empty())
        return out;
    // n bytes take 3n - 1 characters: "13 3E 02" has 8, and (8 + 1) / 3 is 3 bytes. This also
    // ensures that text[i + 1] exists in the loop.
    if ((text.size() + 1) % 3 != 0)
        return std::nullopt;
    out.reserve((text.size() + 1) / 3);
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        // No blank follows the last byte, so the index is checked before the separator is read.
        if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ' '))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string printable_text(std::string_view bytes)
{
    std::string s;
    for (char c : bytes) {
        // A plain char may be signed; as an unsigned byte, 0x80 and above print as two digits.
        const auto b = static_cast<std::uint8_t>(c);
        // The backslash is escaped too, as \x5C, so one in the data can't be mistaken for the
        // start of an escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s += c;
        } else {
            char e[5];
            std::snprintf(e, sizeof e, "\\x%02X", b);
            s += e;
        }
    }
    return s;
}

std::string printable_text(const vbyte& bytes)
{
    // The length is passed along, so zero bytes don't end the text.
    return printable_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string printable_dots(const vbyte& bytes)
{
    std::string s;
    for (std::uint8_t b : bytes)
        s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return s;
}

std::string up_to_zero(std::string_view text)
{
    // Without a zero byte find() gives npos, and substr() then keeps the whole text.
    return std::string(text.substr(0, text.find('\0')));
}

std::string format_ms(std::int64_t us, int decimals)
{
    char s[40];
    std::snprintf(s, sizeof s, "%.*f", decimals, static_cast<double>(us) / 1000.0);
    return s;
}

std::string no_answer_text(const std::string& port)
{
    return port + ": port open, no answer from the supply: check the cable, the PSU address and the Bus Timers setting";
}

std::string connected_text(const std::string& port, const std::string& model, const std::string& serial,
                           const std::string& firmware)
{
    return port + ": " + up_to_zero(model) + ", serial " + up_to_zero(serial) + ", firmware " + firmware;
}

std::string_view checksum_kind_name(checksum_kind k)
{
    switch (k) {
    case checksum_kind::crc8: return "CRC-8";
    case checksum_kind::additive: return "additive";
    default: return "none";
    }
}

std::string_view checksum_kind_key(checksum_kind k)
{
    switch (k) {
    case checksum_kind::crc8: return "crc8";
    case checksum_kind::additive: return "additive";
    default: return "";
    }
}
