// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "port/Ovax_com.h"
#include "port/Port_timing.h"
#include "sim/Simulated_supply.h"

// A port whose far end is an in-process simulated supply, on a virtual clock: writes
// reach the supply at once, and reads let virtual time pass by the serial port's own
// read time-out rule and recovery cycle (port/Port_timing.h), so exchanges come out
// exact and take no real time. After the supply hangs up, writes
// and reads fail as they do on a line that is gone.
class sim_port : public ovax_com {
public:
    explicit sim_port(supply_config cfg = {});

    simulated_supply& supply() { return sim; }
    // The virtual clock, in microseconds.
    sim_time now() const { return clock; }
    // Lets virtual time pass with nothing sent.
    void idle(sim_time duration);
    // Makes every following open() fail (or succeed again).
    void set_open_fails(bool fails) { open_fails = fails; }

    bool open(std::string name) override;
    void write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void close() override;
    void write(vbyte block) override;
    vbyte read(int count) override;
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override;
    std::unique_ptr<ovax_com> create(int index) override;
    // The answers due by now on the virtual clock.
    vbyte read_waiting() override;
    vbyte read_continued(int count) override;
    vbyte read_burst(int limit) override;

    // The recovery's bound, on the virtual clock.
    static constexpr sim_time resync_bound = port_timing::resync_bound.count() * sim_ms;

private:
    // Up to count bytes under the serial port's read time-outs.
    // quiet_from: the latest byte of a reply under way (read_continued).
    port_timing::read_end read_bounded(int count, vbyte& got, std::optional<sim_time> quiet_from = std::nullopt,
                                       std::chrono::microseconds quiet = port_timing::interval);

    simulated_supply sim;
    sim_time clock = 0;
    bool open_fails = false;
    std::optional<sim_time> latest_byte;  // when the latest read's last byte came
};
