// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "sim/Simulated_peer.h"

// One exchange as a capture recorded it, in the terms the replay needs.
struct replay_exchange {
    bool bus_timers = true;
    // Bytes found waiting on the line before an exchange: only `after` counts.
    bool stray = false;
    sim_bytes sent;     // every byte the host sent: the frame, then a recovery's sync bytes
    sim_bytes answers;  // one a byte handed over (bus-timered), else the whole reply
    sim_bytes after;    // the recovery's bytes, then the trailing bytes
    std::size_t recovery_cycles = 0;  // sync bytes at the end of sent
    std::size_t recovery_bytes = 0;   // bytes at the start of after that answered them
};

// A peer that plays a recorded session again: each request gets the reply recorded for
// the same bytes, as the supply gave it.
//
// A request is matched as a conversation, byte by byte: a bus-timered host hands over
// one byte and waits for its answer, so each byte is answered at once with the byte
// recorded for it, and the host's next byte (a frame byte, the closing 0xFF, or the sync
// bytes of a recovery) narrows the choice among the recorded exchanges that began alike.
// An untimed host writes its frame in one go; the recorded reply follows its last byte.
// A recovery's recorded bytes answer its sync bytes, spread evenly over them; trailing
// bytes follow the frame, or, after a recovery, once the host's recovery read is over.
// Stray bytes follow the exchange recorded before them.
//
// Order: the n-th time a request is heard it gets the n-th reply recorded for it. When
// they run out it starts over with the first: a session is played again as often as
// the host asks (a second connect, a second run of a script), and every answer is still
// one the supply really gave. Among exchanges that began alike, those of the mode the
// recording used next are taken first.
//
// A request the capture does not hold is left unanswered, and on_unknown is called once
// with its bytes (those the host sent until it fell silent, its recovery included; the
// first max_named of them) and how many there were.
class replay_supply : public simulated_peer {
public:
    // Silence that ends a frame whose bytes could also begin a longer recorded one.
    static constexpr sim_time timed_settle = 15 * sim_ms;
    static constexpr sim_time untimed_settle = 5 * sim_ms;
    // Silence after which a host that stopped part-way through a recorded request, or
    // sent one not recorded, has given up: longer than any wait of a host within one
    // exchange (a recovery's read of 110 ms).
    static constexpr sim_time given_up = 150 * sim_ms;
    // Wait before trailing bytes after a recovery: past the host's 20 ms end of its
    // recovery read, or its full 110 ms when the last sync byte went unanswered, and
    // well inside the 210 ms trailing read that follows.
    static constexpr sim_time after_answered_recovery = 40 * sim_ms;
    static constexpr sim_time after_silent_recovery = 140 * sim_ms;
    // A host that never falls silent is not kept byte by byte.
    static constexpr std::size_t max_named = 256;
    using unknown_request = std::function<void(const sim_bytes& first_bytes, std::size_t count)>;

    explicit replay_supply(const std::vector<replay_exchange>& exchanges,
                           unknown_request on_unknown = {});

    void receive(std::uint8_t b, sim_time at) override;
    std::vector<supply_answer> take_answers(sim_time now,
                                            std::size_t max = std::numeric_limits<std::size_t>::max()) override;
    std::optional<sim_time> next_deadline() const override;

    // Exchanges that can be played (stray bytes and empty records aside).
    std::size_t recorded() const { return records.size(); }

private:
    struct step {
        std::uint8_t in;
        sim_bytes out;
    };
    struct record {
        std::vector<step> steps;
        sim_bytes tail;
        sim_time tail_delay = 0;
        bool bus_timers = true;
        std::size_t plays = 0;
    };
    struct frame_state {
        bool open = false;
        bool unknown = false;
        sim_bytes heard;
        std::size_t unnamed = 0;   // bytes of an unknown request past max_named
        std::vector<std::size_t> candidates;
        std::size_t chosen = 0;
        bool complete = false;     // chosen has no steps left
        sim_bytes deferred;        // an untimed reply held until the frame has settled
        sim_time last_in = 0;
    };

    void advance(sim_time now);
    void start_frame(std::uint8_t b, sim_time at);
    bool take_step(std::uint8_t b, sim_time at);
    void finish(sim_time at);
    void hear_unknown(std::uint8_t b);
    void give_up();
    std::optional<sim_time> frame_deadline() const;
    void emit(const sim_bytes& bytes, sim_time at);

    std::vector<record> records;
    unknown_request on_unknown;
    std::size_t next_expected = 0;  // the record after the last one played
    frame_state frame;
    std::vector<supply_answer> answers;  // in order of due time
    sim_time clock = 0;
};
