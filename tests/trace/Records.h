/*
 * Builds finished exchange_record values from literal bytes: make fills the common members, and
 * recovered and timed take a record by value and return it changed, so calls nest around make.
 */
#pragma once

#include "port/Ovax_com_except.h"
#include "protocol/Exchange_record.h"

// Records as the engine makes them, for the decoder, health and capture tests.
namespace test_records {

struct modes {
    bool bus_timers = true;
    bool checksums = true;
    bool crc = true;
};

inline exchange_record make(exchange_op op, std::uint8_t command, vbyte sent, vbyte answers, vbyte after = {},
                            std::int8_t result = 0, modes m = {})
{
    exchange_record r;
    r.op = op;
    r.command = command;
    // Two data bytes make a word; records with longer data need length set afterwards.
    r.length = 2;
    r.bus_timers = m.bus_timers;
    r.checksums = m.checksums;
    r.crc_checksum = m.crc;
    r.result = result;
    r.bytes = {std::move(sent), std::move(answers), std::move(after)};
    return r;
}

inline exchange_record recovered(exchange_record r, std::uint16_t cycles, std::uint16_t received)
{
    r.recovery_cycles = cycles;
    r.recovery_bytes = received;
    return r;
}

inline exchange_record timed(exchange_record r, std::int32_t first_answer_us, std::int32_t max_gap_us)
{
    r.first_answer_us = first_answer_us;
    r.max_gap_us = max_gap_us;
    return r;
}

// The values stand for bus_timers, checksums and crc, in that order; untimed switches checksums
// off too.
inline constexpr modes untimed{false, false, true};
inline constexpr modes no_checksums{true, false, true};
inline constexpr modes additive{true, true, false};

} // namespace test_records
