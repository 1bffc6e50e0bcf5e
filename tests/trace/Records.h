// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// A record whose every field, whatever the field list holds, is off its default (each by
// a different step, so two fields swapped on the way show), with bytes in all three parts.
inline exchange_record every_field_changed()
{
    exchange_record r;
    int step = 3;
    visit_fields(r, [&step](const field_info&, auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
            v = !v;
        else if constexpr (std::is_enum_v<T>)
            v = static_cast<T>(static_cast<std::underlying_type_t<T>>(v) + 1);
        else
            v = static_cast<T>(v + step);
        ++step;
    });
    r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01}, {0xEE}};
    return r;
}

// Each field of the list as "key=value", for comparing two records field by field.
inline std::vector<std::string> field_texts(const exchange_record& r)
{
    std::vector<std::string> out;
    visit_fields(r, [&out](const field_info& f, const auto& v) {
        out.push_back(std::string(f.key) + "=" + std::to_string(static_cast<long long>(v)));
    });
    return out;
}

} // namespace test_records
