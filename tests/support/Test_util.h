// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <optional>

#include "port/Ovax_com_except.h"

// The code of the ovax_com_except that f throws; none when it throws nothing.
template <class F>
std::optional<int> port_error_of(F&& f)
{
    try {
        f();
    } catch (const ovax_com_except& e) {
        return e.code;
    }
    return std::nullopt;
}

// Wall-clock helpers for tests that check how long a port or an exchange took.
using test_clock = std::chrono::steady_clock;

inline long elapsed_ms(test_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(test_clock::now() - since).count());
}
