// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Sim_port.h"

#include <algorithm>

#include "port/Ovax_com_except.h"

// Joins the engine's port calls to a simulated supply that lives on the same virtual clock. Writes
// hand bytes to the supply at the current time without moving the clock; blocking reads go through
// read_bounded, which jumps from one due time to the next until enough bytes have come, the
// deadline passes or the supply hangs up. latest_byte links successive reads, so that a continued
// read can measure its quiet time from the last byte of the reply.
sim_port::sim_port(supply_config cfg) : sim(std::move(cfg))
{
    kind = "SIM";
}

void sim_port::idle(sim_time duration)
{
    clock += duration;
    sim.advance(clock);
}

bool sim_port::open(std::string name)
{
    close();
    // A supply that hung up has taken its device with it.
    if (open_fails || name.empty() || sim.hung_up())
        return false;
    // The supply is brought up to the present first, so that discarding also removes what fell due
    // while the port was closed.
    sim.advance(clock);
    sim.discard_answers();  // nothing left over from before the open
    opened = true;
    return true;
}

void sim_port::close()
{
    opened = false;
}

void sim_port::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    if (sim.hung_up())
        throw ovax_com_except(err_timeout);
    sim.receive(b, clock);
}

void sim_port::write(vbyte block)
{
    if (!opened)
        return;
    if (sim.hung_up())
        throw ovax_com_except(err_timeout);
    for (std::uint8_t b : block)
        sim.receive(b, clock);
}

port_timing::read_end sim_port::read_bounded(int count, vbyte& got, std::optional<sim_time> quiet_from,
                                             std::chrono::microseconds quiet)
{
    using port_timing::read_end;
    got.clear();
    latest_byte.reset();
    if (count <= 0)
        return read_end::complete;
    if (sim.hung_up())
        return read_end::failed;
    // With quiet_from the deadline also takes the time of an earlier byte, so a continued read
    // does not start its quiet time afresh.
    port_timing::read_deadline deadline =
        quiet_from
            ? port_timing::read_deadline(port_timing::instant(clock), count, port_timing::instant(*quiet_from), quiet)
            : port_timing::read_deadline(port_timing::instant(clock), count);
    while (got.size() < static_cast<std::size_t>(count)) {
        if (sim.hung_up())
            return read_end::failed;
        const sim_time limit = deadline.end().count();
        std::optional<sim_time> next = sim.next_deadline();
        if (!next || *next > limit) {
            // The wait costs its full virtual time even when nothing comes. max keeps the clock
            // from running backwards if the limit is already past.
            clock = std::max(clock, limit);
            sim.advance(clock);
            return read_end::deadline;
        }
        clock = std::max(clock, *next);
        // Takes no more than is still wanted; each byte taken also updates the deadline that the
        // next turn of the loop checks.
        for (const supply_answer& a : sim.take_answers(clock, static_cast<std::size_t>(count) - got.size())) {
            got.push_back(a.byte);
            latest_byte = clock;
            deadline.arrived(port_timing::instant(clock));
        }
    }
    return read_end::complete;
}

std::uint8_t sim_port::read_byte()
{
    if (!opened)
        return 0;
    vbyte b;
    read_bounded(1, b);
    if (b.empty())
        throw ovax_com_except(err_timeout);
    return b[0];
}

vbyte sim_port::read(int count)
{
    vbyte got;
    if (opened)
        read_bounded(count, got);
    return got;
}

vbyte sim_port::read_waiting()
{
    vbyte got;
    if (!opened || sim.hung_up())
        return got;
    for (const supply_answer& a : sim.take_answers(clock)) {
        got.push_back(a.byte);
        latest_byte = a.due;
    }
    return got;
}

vbyte sim_port::read_burst(int limit)
{
    // The supply's answers fall due all at once, never paced byte by byte: whatever
    // follows the latest read is waiting by now.
    vbyte got = read_waiting();
    if (!opened || got.empty() || got.size() >= static_cast<std::size_t>(limit))
        return got;
    // Saved because read_bounded clears latest_byte. It is put back if nothing more came, so a
    // later continued read still knows when the reply's last byte arrived.
    const std::optional<sim_time> from = latest_byte;
    vbyte more;
    read_bounded(limit - static_cast<int>(got.size()), more, from);
    got.insert(got.end(), more.begin(), more.end());
    if (more.empty())
        latest_byte = from;
    return got;
}

vbyte sim_port::read_continued(int count)
{
    const std::optional<sim_time> from = latest_byte;
    vbyte got;
    if (opened)
        read_bounded(count, got, from);
    if (got.empty())
        latest_byte = from;
    return got;
}

void sim_port::resync(vbyte& sent, vbyte& received)
{
    // The shared recovery cycle gets three callbacks: send one sync byte, read an answer, and tell
    // the time. The first returns false when the port is closed or the supply is gone.
    port_timing::resync_cycles(
        [this] {
            if (!opened || sim.hung_up())
                return false;
            sim.receive(sync_byte, clock);
            return true;
        },
        [this](vbyte& got) { return read_bounded(port_timing::resync_read, got); },
        [this] { return port_timing::instant(clock); }, sent, received);
}

std::unique_ptr<ovax_com> sim_port::create(int index)
{
    // The new port has its own supply with the same configuration and a clock starting at 0. Index
    // 0 opens "COM1".
    auto p = std::make_unique<sim_port>(sim.config());
    p->open("COM" + std::to_string(index + 1));
    return p;
}
