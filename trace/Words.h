// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/Ovax_com.h"

// The words and notations the tools show people, each written once: the window, the
// transactions view, the decoder, brontel-cli and captures take them from here, so the
// same thing reads the same everywhere. Words about a device (why a port would not open,
// that it went away) stay with the port layer.

// ---- Result codes ----------------------------------------------------------------

// What one result code (0 to 6) says. A code outside the table gets the "error" entry.
struct result_words {
    std::string_view name;       // short name for messages and JSON: "timeout", "no_reply"
    std::string_view sentence;   // the message: for 1 to 5 the exception's own text
    std::string_view exit_line;  // brontel-cli's exit status meaning; empty for a code it never exits with
    std::string_view constant;   // the code's constant in the sources: "err_timeout"
};

const result_words& words_for_result(int code);

// The result as a record's reader sees it: "OK", "code 4: COM device has timed out ...".
std::string result_text(std::int8_t code);

// ---- Notations ------------------------------------------------------------------

// One value the way the tools write it: "0x3E", "0x0105".
std::string hex_byte(std::uint8_t b);
std::string hex_word(std::uint16_t w);
// Bytes as two-digit upper-case hex separated by blanks: "13 3E 02".
std::string hex_bytes(const vbyte& bytes);
// The inverse of hex_bytes; none for anything else (wrong digits, case aside, or spacing).
std::optional<vbyte> parse_hex_bytes(std::string_view text);

// Bytes as text that loses nothing: printable ASCII kept, every other byte (and the
// backslash) as \xNN. For captures, the decoder and the window's details.
std::string printable_text(const vbyte& bytes);
std::string printable_text(std::string_view bytes);
// Bytes as a column beside their hex: printable ASCII kept, every other byte as '.'.
std::string printable_dots(const vbyte& bytes);

// A text field of the supply (model, serial number) as the window shows it: up to its
// first zero byte.
std::string up_to_zero(std::string_view text);

// Microseconds as milliseconds with the given decimals: "5.1".
std::string format_ms(std::int64_t us, int decimals = 1);

// ---- The status line's words about a supply ----------------------------------------

// The port opened but no supply answered its identification.
std::string no_answer_text(const std::string& port);

// A supply answered: "/dev/ttyUSB0: OV-1200, serial SIM00001, firmware 05.01". The
// firmware comes as the window shows it; model and serial, like on screen, up to their
// first zero byte.
std::string connected_text(const std::string& port, const std::string& model, const std::string& serial,
                           const std::string& firmware);

// ---- Checksum kinds --------------------------------------------------------------

enum class checksum_kind : std::uint8_t { none, crc8, additive };

// The kind an engine or a record has in force: CRC-8 unless its crc flag is off.
constexpr checksum_kind kind_of(bool crc_checksum)
{
    return crc_checksum ? checksum_kind::crc8 : checksum_kind::additive;
}
// For people: "CRC-8", "additive", "none".
std::string_view checksum_kind_name(checksum_kind k);
// In a capture's JSON: "crc8", "additive" (none has no key).
std::string_view checksum_kind_key(checksum_kind k);
