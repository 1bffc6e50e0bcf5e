// SPDX-License-Identifier: GPL-3.0-or-later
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

// How a capture writes a field besides its plain value.
enum class field_form : std::uint8_t {
    plain,          // a number, a flag, or an operation, context or reason by its key
    checksum_kind,  // a flag written as the checksum kind it selects: "crc8", else "additive"
};

// Whether a capture line must hold the field. Every field of the first capture format
// must; a field added since is optional, so that older captures still open (the field
// keeps its default there).
namespace field_need {
inline constexpr bool required = true;
inline constexpr bool optional = false;
}  // namespace field_need

// What the field list tells about each field besides its type and default.
struct field_info {
    const char* key;  // its member name in a capture line
    field_form form;
    bool required;
};

// Every field of an exchange record but its bytes, once: type, name, default, capture
// key, form and whether a capture must hold it. The record is declared from this list,
// and the capture writer and reader and the transactions view's compact rows all go
// through it, so a field added here (one line, `optional`) reaches every one of them. Times are in
// microseconds; the offsets count from start_us and are -1 where the event did not happen.
// clang-format off
#define BRONTEL_EXCHANGE_FIELDS(F)                                                  \
    /* running count of the engine's exchanges, from 1 */                           \
    F(std::uint64_t, number, 0, "n", plain, required)                                   \
    /* wall clock (since 1970): the first byte out */                               \
    F(std::int64_t, start_us, 0, "start_us", plain, required)                           \
    /* the last request byte was written */                                         \
    F(std::int32_t, request_done_us, -1, "request_done_us", plain, required)            \
    /* the first answer byte arrived */                                             \
    F(std::int32_t, first_answer_us, -1, "first_answer_us", plain, required)            \
    /* the last answer byte arrived */                                              \
    F(std::int32_t, last_answer_us, -1, "last_answer_us", plain, required)              \
    /* the largest gap between two answer bytes */                                  \
    F(std::int32_t, max_gap_us, -1, "max_gap_us", plain, required)                      \
    /* the exchange ended (trailing read included) */                               \
    F(std::int32_t, end_us, 0, "end_us", plain, required)                               \
    F(exchange_op, op, exchange_op::word_read, "op", plain, required)                   \
    F(exchange_context, context, exchange_context::command, "context", plain, required) \
    /* command code of the frame */                                                 \
    F(std::uint8_t, command, 0, "command", plain, required)                             \
    /* for EEPROM operations, else -1 */                                            \
    F(std::int16_t, eeprom_address, -1, "eeprom_address", plain, required)              \
    /* the command's data length (2 for a word) */                                  \
    F(std::uint16_t, length, 0, "length", plain, required)                              \
    /* the word written, or read when complete */                                   \
    F(std::uint16_t, value, 0, "value", plain, required)                                \
    /* value holds a word that went out or came back whole */                       \
    F(bool, value_valid, false, "value_valid", plain, required)                         \
    F(bool, bus_timers, true, "bus_timers", plain, required)                            \
    F(bool, checksums, true, "checksums", plain, required)                              \
    /* the checksum kind in force: CRC-8, else additive */                          \
    F(bool, crc_checksum, true, "checksum", checksum_kind, required)                    \
    /* last_error after the exchange */                                             \
    F(std::int8_t, result, 0, "result", plain, required)                                \
    /* sync bytes a recovery sent */                                                \
    F(std::uint16_t, recovery_cycles, 0, "recovery_cycles", plain, required)            \
    /* bytes it received (and discarded) */                                         \
    F(std::uint16_t, recovery_bytes, 0, "recovery_bytes", plain, required)              \
    /* seen on a link another program drives (a spy), not made by this engine */   \
    F(bool, observed, false, "observed", plain, optional)                               \
    /* why observed bytes are exchange_op::undecoded */                             \
    F(undecoded_reason, reason, undecoded_reason::none, "reason", plain, optional)
// clang-format on

// The fields without the bytes: what a compact copy keeps as it is.
struct exchange_fields {
#define BRONTEL_DECLARE_FIELD(type, name, init, key, form, need) type name = init;
    BRONTEL_EXCHANGE_FIELDS(BRONTEL_DECLARE_FIELD)
#undef BRONTEL_DECLARE_FIELD
};

// A fuller record of one exchange than the transaction log keeps: times, what was asked,
// the modes in force and the outcome.
struct exchange_record : exchange_fields {
    triplet<vbyte, vbyte, vbyte> bytes; // exactly the transaction that was logged
};

// Calls visit(info, field) for every field of the list, in its order; Fields is
// exchange_fields or exchange_record, const or not.
template <typename Fields, typename Visitor>
void visit_fields(Fields& r, Visitor&& visit)
{
#define BRONTEL_VISIT_FIELD(type, name, init, key, form, need)                                                         \
    visit(field_info{key, field_form::form, field_need::need}, r.name);
    BRONTEL_EXCHANGE_FIELDS(BRONTEL_VISIT_FIELD)
#undef BRONTEL_VISIT_FIELD
}
