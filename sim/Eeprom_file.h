// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// EEPROM contents for the simulated supply, as text: hexadecimal words of 1 to 4
// digits (an 0x prefix is allowed) in address order from 0, separated by white space
// or commas; '#' starts a comment that runs to the end of its line. At most 256 words;
// addresses not given stay erased (0xFFFF). Example:
//     # address 0 to 3
//     1234 0x00FF, beef
//     7
using eeprom_words = std::array<std::uint16_t, 256>;

// Both throw std::runtime_error naming the source and line of the first fault.
eeprom_words parse_eeprom_text(std::string_view text, const std::string& source);
eeprom_words load_eeprom_file(const std::string& path);
