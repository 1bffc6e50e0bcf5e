// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "port/Port_timing.h"

// The rules of a frame and its answers, written once for the engine that runs exchanges
// and for every decoder that reads them back (a record, a capture, a byte stream on the
// line). Each is a pure function of the bytes, their offsets and the modes: no engine
// object, no port, no clock.
namespace frame_rules {

// The modes a frame travels in. crc: the checksum kind, CRC-8 when true, additive
// otherwise (chosen from the supply's identification).
struct frame_modes {
    bool bus_timers = true;
    bool checksums = true;
    bool crc = true;
};

using bytes = std::span<const std::uint8_t>;

// The byte that ends a bus-timered read, and with which the supply may end a write early.
inline constexpr std::uint8_t end_byte = 0xFF;
// The acknowledge of a read's address byte.
inline constexpr std::uint8_t read_ack = 0x00;

// Between two answer bytes the supply may take at most this long: the port's silence
// that ends a read.
inline constexpr std::chrono::microseconds between_bytes_limit = port_timing::interval;

// CRC-8 with polynomial x^8 + x^2 + x + 1, initial value 0, MSB first.
std::uint8_t crc8(bytes b);
// The two's complement of the byte sum: the sum of the bytes and the checksum is 0.
std::uint8_t additive_checksum(bytes b);
// The one the kind names.
std::uint8_t checksum(bytes b, bool crc);

// Whether a word frame carries checksums: only bus-timered, only when asked for. Blocks
// never carry one.
inline bool word_checksums(const frame_modes& m)
{
    return m.bus_timers && m.checksums;
}

// The bytes of a request frame as the engine builds it: address and command bytes, then
//   bus-timered: the data (a read's are placeholders; the last of them is the end byte
//   0xFF), and for a word in the checksum layout one more byte (a write's checksum, a
//   read's end byte); untimed: a write's data, nothing more for a read.
// length: the data bytes (2 for a word). Blocks never carry a checksum.
std::size_t request_size(bool read, bool word, std::uint16_t length, const frame_modes& m);

// The acknowledge expected for the frame byte at offset in a bus-timered exchange.
//   read: 0x00 for the address byte; the later answers carry data, so none is expected.
//   write: the offset's low 8 bits (0x00, 0x01, ... 0xFF, 0x00, ...); 0xFF in its place
//   ends the write early (see write_stopped_at).
std::optional<std::uint8_t> expected_ack(bool read, std::size_t offset);

// How an answer of a bus-timered exchange stands against the acknowledge rules.
enum class ack_state : std::uint8_t {
    ok,       // the expected acknowledge, or a data byte of a read
    stopped,  // a write's 0xFF where another acknowledge was due: the supply ended it early
    wrong,    // anything else: the supply refused the frame
};
ack_state judge_ack(bool read, std::size_t offset, std::uint8_t answer);

// Whether an answer ends a bus-timered write early: 0xFF at an offset whose own
// acknowledge is not 0xFF (at offsets 255, 511, ... 0xFF is the acknowledge itself).
inline bool write_stopped_at(std::size_t offset, std::uint8_t answer)
{
    return answer == end_byte && (offset & 0xFF) != 0xFF;
}

// The answers a whole reply to a word read holds: acknowledge (or, untimed, the first
// reply byte), low and high byte, and in the checksum layout the checksum byte.
inline std::size_t word_reply_answers(const frame_modes& m)
{
    return word_checksums(m) ? 4 : 3;
}

// The answers of a complete exchange. read, word: the operation; length: its data bytes
// (2 for a word); frame_size: the request's bytes as built (end byte included).
//   bus-timered: one answer per frame byte handed over (a read's end byte gets none);
//   untimed: a read's reply is length + 1 bytes, a write's length + 2.
std::size_t expected_answers(bool read, bool word, std::uint16_t length, std::size_t frame_size, const frame_modes& m);

// The checksum a word read's reply ends with: over the request's address and command
// bytes and the reply's low and high bytes.
std::uint8_t word_reply_checksum(std::uint8_t address_byte, std::uint8_t command, std::uint8_t low, std::uint8_t high,
                                 bool crc);

// The word a word read's answers carry, when they carry it whole: exactly the whole
// reply's bytes, and in the checksum layout a checksum that matches. sent: the request
// as it went out (its first two bytes are enough).
std::optional<std::uint16_t> whole_word(bytes sent, bytes answers, const frame_modes& m);

} // namespace frame_rules
