// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/Simulated_peer.h"

// A register that changes over time, so a watch has something to show. Values are raw
// words (a negative one is its two's complement); times are the supply's own clock.
struct waveform {
    enum class shape : std::uint8_t { constant, ramp, sine, noise, step };
    shape kind = shape::constant;
    double a = 0;         // constant: the value; ramp, step: low; sine, noise: middle
    double b = 0;         // ramp, step: high; sine, noise: amplitude
    sim_time period = 0;  // ramp, sine, step

    std::uint16_t value_at(sim_time t) const;
};

// One --wave option: "CMD=constant:V", "CMD=ramp:LOW:HIGH:PERIOD_MS",
// "CMD=sine:MID:AMPLITUDE:PERIOD_MS", "CMD=noise:MID:AMPLITUDE",
// "CMD=step:LOW:HIGH:PERIOD_MS" (LOW for the first half of each period). Numbers are
// decimal (a minus sign allowed) or 0x hexadecimal. None, with error saying why, for
// anything else.
struct wave_option {
    std::uint8_t command = 0;
    waveform wave;
};
std::optional<wave_option> parse_wave_option(std::string_view text, std::string& error);
