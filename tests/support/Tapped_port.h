// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "port/Ovax_com_except.h"
#include "tests/support/Sim_port.h"
#include "trace/Stream_decoder.h"

// One byte on the line as a tap cable hears it, with its time on the port's clock.
struct line_byte {
    stream_side side;
    std::int64_t t;
    std::uint8_t b;
};

// The simulated supply's port, noting the line's bytes as a tap cable would hear them:
// the engine's own traffic as two time-stamped byte streams, for the stream decoder.
class tapped_port : public sim_port {
public:
    using sim_port::sim_port;
    std::vector<line_byte> line;

    // Only bytes that went out: a write to a supply that hung up puts nothing on the line.
    void write_byte(std::uint8_t b) override
    {
        sim_port::write_byte(b);
        if (is_opened())
            line.push_back({stream_side::host, now(), b});
    }
    void write(vbyte block) override
    {
        sim_port::write(block);
        if (is_opened())
            for (std::uint8_t b : block)
                line.push_back({stream_side::host, now(), b});
    }
    std::uint8_t read_byte() override
    {
        const std::uint8_t b = sim_port::read_byte();
        line.push_back({stream_side::supply, now(), b});
        return b;
    }
    vbyte read(int count) override { return heard(sim_port::read(count)); }
    vbyte read_continued(int count) override { return heard(sim_port::read_continued(count)); }
    vbyte read_waiting() override
    {
        vbyte got = sim_port::read_waiting();
        return in_burst ? got : heard(std::move(got));
    }
    // The burst takes what is waiting through read_waiting: heard once, as a whole.
    vbyte read_burst(int limit) override
    {
        in_burst = true;
        vbyte got = sim_port::read_burst(limit);
        in_burst = false;
        return heard(std::move(got));
    }
    // The recovery as the serial port runs it, byte by byte, so that the tap hears it.
    void resync(vbyte& sent, vbyte& received) override
    {
        if (!is_opened())
            throw ovax_com_except(err_no_port);
        const sim_time give_up = now() + resync_bound;
        for (;;) {
            write_byte(sync_byte);
            sent.push_back(sync_byte);
            vbyte got = read(port_timing::resync_read);
            received.insert(received.end(), got.begin(), got.end());
            if (got.empty() || got.back() == sync_byte || now() >= give_up)
                return;
        }
    }

private:
    bool in_burst = false;
    vbyte heard(vbyte got)
    {
        for (std::uint8_t b : got)
            line.push_back({stream_side::supply, now(), b});
        return got;
    }
};
