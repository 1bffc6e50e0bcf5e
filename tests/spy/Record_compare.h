// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Whether the records a spy decoded are the records the client's own engine made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/Ovax_com_except.h"
#include "protocol/Exchange_record.h"
#include "trace/Exchange_decode.h"

namespace spy_compare {

// The operation as the bytes can tell it: the engine's firmware read is a word read of
// 0x3E to an observer, its EEPROM byte accesses are word accesses of 0xA1.
inline exchange_op family(exchange_op op)
{
    switch (op) {
    case exchange_op::firmware: return exchange_op::word_read;
    case exchange_op::eeprom_byte_read: return exchange_op::eeprom_word_read;
    case exchange_op::eeprom_byte_write: return exchange_op::eeprom_word_write;
    default: return op;
    }
}

// A frame that a refusal, a time-out or a stop cut short does not show what the host
// meant to send: its operation, length and checksum are the engine's knowledge alone.
inline bool bytes_tell_the_operation(const exchange_record& m)
{
    if (m.result != err_none && m.result != err_crc)
        return false;
    // An untimed read tells its length by its reply only.
    const bool block_read = m.op == exchange_op::block_read || m.op == exchange_op::identification;
    if (!m.bus_timers && block_read && m.bytes.second.size() != m.length + 1u)
        return false;
    const decoded_exchange d = decode(m);
    return d.ack.stopped_at < 0;
}

inline std::string describe(const exchange_record& r)
{
    return std::string(operation_key(r.op)) + " result " + std::to_string(r.result) + " sent [" +
           hex_bytes(r.bytes.first) + "] answers [" + hex_bytes(r.bytes.second) + "] after [" +
           hex_bytes(r.bytes.third) + "] recovery " + std::to_string(r.recovery_cycles) + "/" +
           std::to_string(r.recovery_bytes) + " checksum " + checksum_text(judge_checksum(r));
}

inline void expect_same(const std::vector<exchange_record>& made, const std::vector<exchange_record>& seen,
                        const std::string& where)
{
    ASSERT_EQ(seen.size(), made.size()) << where;
    for (std::size_t i = 0; i < made.size(); ++i) {
        const exchange_record& m = made[i];
        const exchange_record& s = seen[i];
        SCOPED_TRACE(where + ", record " + std::to_string(i) + "\n  made " + describe(m) + "\n  seen " + describe(s));
        EXPECT_TRUE(s.observed);
        EXPECT_EQ(s.bytes.first, m.bytes.first);
        EXPECT_EQ(s.bytes.second, m.bytes.second);
        EXPECT_EQ(s.bytes.third, m.bytes.third);
        EXPECT_EQ(s.result, m.result);
        EXPECT_EQ(s.recovery_cycles, m.recovery_cycles);
        EXPECT_EQ(s.recovery_bytes, m.recovery_bytes);
        // A recovery or stray bytes on their own do not tell the mode.
        if (m.op != exchange_op::connect_resync && m.op != exchange_op::stray) {
            EXPECT_EQ(s.bus_timers, m.bus_timers);
        }
        if (!bytes_tell_the_operation(m))
            continue;
        EXPECT_EQ(family(s.op), family(m.op));
        const checksum_verdict cm = judge_checksum(m), cs = judge_checksum(s);
        EXPECT_EQ(cs.kind, cm.kind);
        EXPECT_EQ(cs.state, cm.state);
        if (m.value_valid) {
            EXPECT_TRUE(s.value_valid);
            EXPECT_EQ(s.value, m.value);
        }
    }
}

}  // namespace spy_compare
