// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

// What a server of the simulated line talks to: something that hears the host's bytes
// and answers them, with no clock and no I/O of its own. Times are microseconds on any
// monotonic clock the caller chooses.

using sim_bytes = std::vector<std::uint8_t>;
using sim_time = std::int64_t;  // microseconds

inline constexpr sim_time sim_ms = 1000;

struct supply_answer {
    std::uint8_t byte;
    sim_time due;
};

class simulated_peer {
public:
    virtual ~simulated_peer() = default;

    // A byte from the host, arrived at `at` (times earlier than the peer's clock count
    // as now).
    virtual void receive(std::uint8_t b, sim_time at) = 0;
    // Advances to now and hands over, in order, at most max of the answers due by then.
    virtual std::vector<supply_answer> take_answers(sim_time now,
                                                    std::size_t max = std::numeric_limits<std::size_t>::max()) = 0;
    // When something falls due next; none when nothing will happen until another byte
    // arrives.
    virtual std::optional<sim_time> next_deadline() const = 0;
    // The peer has hung up the line for good.
    virtual bool hung_up() const { return false; }
};
