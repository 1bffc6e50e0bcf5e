// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "protocol/Exchange_record.h"
#include "protocol/Ovax_proto.h"

// Pieces the benchmarks share.

using clock_type = std::chrono::steady_clock;

// Wall time, and the process's own CPU time, which a machine busy with other work
// disturbs far less.
struct stopwatch {
    // Both clocks start when the object is constructed, so assigning a fresh stopwatch{} to an
    // existing one restarts the pair together.
    clock_type::time_point wall = clock_type::now();
    std::clock_t cpu = std::clock();
    double wall_ms() const { return std::chrono::duration<double, std::milli>(clock_type::now() - wall).count(); }
    // std::clock counts ticks for the whole process; dividing by CLOCKS_PER_SEC gives seconds, and
    // the factor 1000 milliseconds.
    double cpu_ms() const { return 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
    std::string text() const
    {
        char s[64];
        std::snprintf(s, sizeof s, "%8.1f ms (CPU %8.1f ms)", wall_ms(), cpu_ms());
        return s;
    }
};

// A session's mix: mostly checked word reads, some writes, identification block reads,
// and now and then a failure with its recovery.
inline exchange_record sample(std::uint64_t n)
{
    exchange_record r;
    r.number = n;
    // Starts lie 220 ms apart and each exchange ends after 215 ms, so consecutive records never
    // overlap.
    r.start_us = 1'797'400'000'000'000 + static_cast<std::int64_t>(n) * 220'000;
    r.request_done_us = 4'200;
    // A repeatable spread of 1,000 to 9,999 us without a random generator: n = 1 gives 8,919, n =
    // 2 gives 7,838.
    r.first_answer_us = 1'000 + static_cast<std::int32_t>((n * 7919) % 9'000);
    r.last_answer_us = r.first_answer_us + 3'100;
    r.max_gap_us = 1'040;
    r.end_us = 215'000;
    // The low two bytes of n serve as data, so payloads vary from record to record: n = 258 gives
    // lo 2 and hi 1.
    const auto lo = static_cast<std::uint8_t>(n), hi = static_cast<std::uint8_t>(n >> 8);
    // Of ten consecutive numbers, one is a write, one an identification, one a failure and seven
    // are plain reads.
    switch (n % 10) {
    case 0:
        r.op = exchange_op::word_write;
        r.command = 0x00;
        r.value = static_cast<std::uint16_t>(n);
        r.value_valid = true;
        r.bytes = {{0x12, 0x00, lo, hi, ovax_protocol::crc8({0x12, 0x00, lo, hi})}, {0x00, 0x01, 0x02, 0x03, 0x04}, {}};
        break;
    case 1:
        r.op = exchange_op::identification;
        r.command = 0x3F;
        r.length = 16;
        // The 16 in length counts the answer's bytes after its leading 0x00, the zero between the
        // two texts included.
        r.bytes = {{0x13, 0x3F, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF},
                   {0x00, 'O', 'V', '-', '1', '2', '0', '0', 0x00, 'S', 'I', 'M', '0', '0', '0', '0', '1'},
                   {}};
        break;
    case 2:
        r.op = exchange_op::word_read;
        r.command = 0x3E;
        r.result = 1;
        r.recovery_cycles = 1;
        r.recovery_bytes = 1;
        // The third vector holds the single recovery byte, so it has to agree with recovery_bytes.
        r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xF0}, {0x00, lo, hi, 0x00}, {0xF0}};
        break;
    default:
        r.op = exchange_op::word_read;
        r.command = 0x3E;
        r.length = 2;
        // The answer's checksum covers the first two request bytes and the two data bytes, but not
        // the answer's leading 0x00.
        r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, lo, hi, ovax_protocol::crc8({0x13, 0x3E, lo, hi})}, {}};
        break;
    }
    return r;
}

