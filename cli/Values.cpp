// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Values.h"

#include <cctype>
#include <charconv>
#include <cstdio>

// Turns typed text into numbers and bytes, and words the error when the text does not fit. The two
// parsers report bad text as an empty optional; value_for builds on parse_value, adds the lower
// bound and throws bad_value, whose message names the place, the text and the range. No state is
// kept between calls.
std::optional<std::uint32_t> parse_value(std::string_view text, std::uint32_t max)
{
    int base = 10;
    // A bare "0x" keeps its prefix and then fails the decimal check on the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes a sign and hex letters without a prefix: refuse both here.
    for (char c : text)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Numbers past 32 bits fail through ec; v > max catches those that fit, such as 300 with a max
    // of 255.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max)
        return std::nullopt;
    return v;
}

std::optional<vbyte> parse_typed_bytes(std::string_view text)
{
    vbyte out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        std::string_view word = text.substr(i, end - i);
        if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
            word.remove_prefix(2);
        // "0x123" leaves three digits and is refused, not padded.
        if (word.empty() || word.size() % 2 != 0)
            return std::nullopt;
        for (std::size_t k = 0; k < word.size(); k += 2) {
            std::uint8_t b = 0;
            auto [p, ec] = std::from_chars(word.data() + k, word.data() + k + 2, b, 16);
            if (ec != std::errc{} || p != word.data() + k + 2)
                return std::nullopt;
            out.push_back(b);
        }
        i = end;
    }
    // Blank text arrives here too: an empty vector, not an empty optional.
    return out;
}

// The base is built first, so the message copies both strings before the members take them by
// move.
bad_value::bad_value(std::string what_place, std::string given, std::string range)
    : std::runtime_error("'" + given + "' is not a valid " + what_place + " (" + range + ")"),
      place(std::move(what_place)),
      text(std::move(given))
{
}

std::uint32_t value_for(const std::string& place, const std::string& text, std::uint32_t max, std::uint32_t min)
{
    auto v = parse_value(text, max);
    if (!v || *v < min) {
        char range[80];
        // Hex width follows max: 0 to 255 reads "0x00 to 0xFF"; above 0xFFFF nothing is padded.
        const int digits = max <= 0xFF ? 2 : max <= 0xFFFF ? 4 : 1;
        std::snprintf(range, sizeof range, "%u to %u, or 0x%0*X to 0x%0*X", min, max, digits, min, digits, max);
        throw bad_value(place, text, range);
    }
    return *v;
}


std::string printable(const vbyte& bytes)
{
    return printable_dots(bytes);
}
