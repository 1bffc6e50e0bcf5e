// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "trace/Exchange_decode.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "port/Ovax_com.h"

// Numbers as users type them: "0x" and hexadecimal digits, or decimal digits. Nothing
// else (no sign, no blanks, no suffix); empty when the text is not such a number or
// is above max.
std::optional<std::uint32_t> parse_value(std::string_view text, std::uint32_t max);

// Bytes in hexadecimal, as words of two-digit pairs with an optional 0x each:
// "48 65", "0x48 0x65", "4865". Empty when a word is not whole pairs of hex digits.
std::optional<vbyte> parse_typed_bytes(std::string_view text);

// A value that is not what its place takes: what the place is called, the text, and
// the range it takes. The caller adds where in its input the text stood.
class bad_value : public std::runtime_error {
public:
    bad_value(std::string what_place, std::string given, std::string range);
    std::string place;
    std::string text;
};

// The value of text for a place that takes 0 to max (min to max); bad_value otherwise.
std::uint32_t value_for(const std::string& place, const std::string& text, std::uint32_t max,
                        std::uint32_t min = 0);

std::string printable(const vbyte& bytes);              // non-printing bytes as '.'
