#pragma once

#include <cstdint>

#include "protocol/Triplet.h"
#include "port/Ovax_com.h"

// What the engine did, for the exchange records below.
enum class exchange_op : std::uint8_t {
    word_read,       // word_command, read
    word_write,      // word_command, write
    eeprom_select,   // 0xA0 sent by an EEPROM access (eeprom_address holds the address)
    eeprom_word_read,
    eeprom_word_write,
    eeprom_byte_read,
    eeprom_byte_write, // includes the fetch of the current word before the write
    block_read,
    block_write,
    firmware,        // the firmware revision read (0x3E)
    identification,  // the identification block read (0x3F)
    connect_resync,  // the recovery that opens every connect
    stray,           // bytes found waiting on the line before an exchange
    undecoded,       // observed bytes that make no frame the decoder knows (see reason)
};

// Why observed bytes could not be placed in a frame.
enum class undecoded_reason : std::uint8_t {
    none,
    not_a_frame,  // host bytes that do not follow the frame layouts
    cut_short,    // the host stopped in the middle of a read frame, before its end byte
    unanswered,   // host bytes that no supply answered, in the middle of bus-timered traffic
};

// Why the engine was running the exchange: the monitor never shows those of an open
// that failed before its identification, nor those of a scan.
enum class exchange_context : std::uint8_t { command, connect, scan };

// A fuller record of one exchange than the transaction log keeps: times, what was asked,
// the modes in force and the outcome. Times are in microseconds; the offsets count from
// start_us and are -1 where the event did not happen.
struct exchange_record {
    std::uint64_t number = 0;          // running count of the engine's exchanges, from 1
    std::int64_t start_us = 0;         // wall clock (microseconds since 1970): first byte out
    std::int32_t request_done_us = -1; // the last request byte was written
    std::int32_t first_answer_us = -1; // the first answer byte arrived
    std::int32_t last_answer_us = -1;  // the last answer byte arrived
    std::int32_t max_gap_us = -1;      // the largest gap between two answer bytes
    std::int32_t end_us = 0;           // the exchange ended (trailing read included)

    exchange_op op = exchange_op::word_read;
    exchange_context context = exchange_context::command;
    std::uint8_t command = 0;          // command code of the frame
    std::int16_t eeprom_address = -1;  // for EEPROM operations, else -1
    std::uint16_t length = 0;          // the command's data length (2 for a word)
    std::uint16_t value = 0;           // the word written, or the word read when complete
    bool value_valid = false;          // value holds a word that went out or came back whole

    bool bus_timers = true;
    bool checksums = true;
    bool crc_checksum = true;          // the checksum kind in force: CRC-8, else additive
    std::int8_t result = 0;            // last_error after the exchange

    std::uint16_t recovery_cycles = 0; // sync bytes a recovery sent
    std::uint16_t recovery_bytes = 0;  // bytes it received (and discarded)

    // Seen on a link that another program drives (a spy), not made by this engine; the
    // fields then come from the bytes and their times alone.
    bool observed = false;
    undecoded_reason reason = undecoded_reason::none; // for exchange_op::undecoded

    triplet<vbyte, vbyte, vbyte> bytes; // exactly the transaction that was logged
};
