// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Link_health.h"

#include "trace/Exchange_decode.h"

void link_health::add(const exchange_record& r)
{
    if (r.op == exchange_op::stray || r.op == exchange_op::undecoded)
        return;
    ++total;
    if (r.result != 0) {
        ++failures;
        ++by_code[static_cast<std::uint8_t>(r.result)];
    }
    if (judge_checksum(r).state == checksum_state::bad)
        ++bad_checksums;
    if (r.recovery_cycles > 0 || r.op == exchange_op::connect_resync)
        ++recovered;
    const auto latency = reply_latency_us(r);
    if (!latency)
        return;
    const std::int32_t v = *latency;
    if (latency_samples() == 0) {
        min_us = max_us = v;
    } else {
        min_us = std::min(min_us, v);
        max_us = std::max(max_us, v);
    }
    if (lower.empty() || v <= lower.top())
        lower.push(v);
    else
        upper.push(v);
    // Keep lower holding the one extra value when the count is odd.
    if (lower.size() > upper.size() + 1) {
        upper.push(lower.top());
        lower.pop();
    } else if (upper.size() > lower.size()) {
        lower.push(upper.top());
        upper.pop();
    }
}

std::optional<std::int32_t> link_health::latency_min() const
{
    return latency_samples() ? std::optional(min_us) : std::nullopt;
}

std::optional<std::int32_t> link_health::latency_max() const
{
    return latency_samples() ? std::optional(max_us) : std::nullopt;
}

std::optional<double> link_health::latency_median() const
{
    if (lower.empty())
        return std::nullopt;
    if (lower.size() > upper.size())
        return lower.top();
    // Equal halves: 5 and 8 give 6.5.
    return (static_cast<double>(lower.top()) + upper.top()) / 2.0;
}

std::string link_health::text() const
{
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string s = count(total, "exchange", "exchanges");
    if (total == 0)
        return s;
    s += ", " + std::to_string(failures) + " failed";
    if (failures > 0) {
        std::string codes;
        // An int counter is needed, since an int8_t could never reach 128.
        for (int c = -128; c < 128; ++c) {
            const std::uint64_t n = failed_with(static_cast<std::int8_t>(c));
            if (n == 0)
                continue;
            codes += (codes.empty() ? "" : ", ") + std::string("code ") + std::to_string(c) + ": " + std::to_string(n);
        }
        s += " (" + codes + ")";
    }
    s += ", " + count(bad_checksums, "checksum failure", "checksum failures");
    s += ", " + count(recovered, "recovery", "recoveries");
    if (latency_samples() == 0)
        return s + ", no latency measured";
    // Adding 0.5 rounds a half microsecond up instead of cutting it off.
    return s + ", latency " + format_ms(min_us) + " / " + format_ms(static_cast<std::int64_t>(*latency_median() + 0.5)) +
           " / " + format_ms(max_us) + " ms (min / median / max)";
}
