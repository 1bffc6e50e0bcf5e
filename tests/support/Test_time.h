#pragma once

#include <chrono>

// Wall-clock helpers for tests that check how long a port or an exchange took.
using test_clock = std::chrono::steady_clock;

inline long elapsed_ms(test_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(test_clock::now() - since).count());
}
