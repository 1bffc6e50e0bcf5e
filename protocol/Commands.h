// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// The supply's command codes that the host uses by number. The engine, the simulated
// supply, the window and the decoder all take them from here.
namespace ovax_cmd {
inline constexpr std::uint8_t modes = 0x00;          // mode word; bit 0 = bus-timered mode
inline constexpr std::uint8_t firmware = 0x3E;       // firmware revision word
inline constexpr std::uint8_t identification = 0x3F; // 16-byte block: model, 0, serial number
inline constexpr std::uint8_t eeprom_select = 0xA0;  // word write: the EEPROM address
inline constexpr std::uint8_t eeprom_data = 0xA1;    // word at the selected EEPROM address

inline constexpr std::uint16_t mode_bus_timers = 0x0001; // bit of the mode word
inline constexpr std::uint16_t identification_length = 16;
} // namespace ovax_cmd
