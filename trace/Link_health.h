// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "protocol/Exchange_record.h"

// The link's health over a run of exchanges: counts by outcome and the reply latency's
// minimum, median and maximum. Adding a record is O(log n) and reading the figures O(1):
// the latencies are kept in two heaps (the lower half in a max-heap, the upper half in a
// min-heap), so the median is exact at 4 bytes a record. Stray-byte and undecoded
// records (a spy's bytes that make no frame) are not exchanges and count nowhere.
class link_health {
public:
    void add(const exchange_record& r);
    void clear() { *this = link_health{}; }

    std::uint64_t exchanges() const { return total; }
    std::uint64_t failed() const { return failures; }
    // Failed exchanges with this result code.
    std::uint64_t failed_with(std::int8_t code) const { return by_code[static_cast<std::uint8_t>(code)]; }
    std::uint64_t checksum_failures() const { return bad_checksums; }
    std::uint64_t recoveries() const { return recovered; }
    std::uint64_t latency_samples() const { return lower.size() + upper.size(); }
    // Microseconds; none before the first exchange with a measured latency.
    std::optional<std::int32_t> latency_min() const;
    std::optional<std::int32_t> latency_max() const;
    // The mean of the two middle values when their count is even.
    std::optional<double> latency_median() const;

    // "12 exchanges, 2 failed (code 1: 1, code 4: 1), 1 checksum failure, 1 recovery,
    // latency 0.4 / 5.1 / 210.3 ms (min / median / max)"; without a latency the last part
    // reads "no latency measured"; with no exchange at all just "0 exchanges".
    std::string text() const;

private:
    std::uint64_t total = 0;
    std::uint64_t failures = 0;
    std::uint64_t bad_checksums = 0;
    std::uint64_t recovered = 0;
    std::array<std::uint64_t, 256> by_code{};
    std::int32_t min_us = 0;
    std::int32_t max_us = 0;
    std::priority_queue<std::int32_t> lower;
    std::priority_queue<std::int32_t, std::vector<std::int32_t>, std::greater<>> upper;
};
