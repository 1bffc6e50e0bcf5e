#include "tests/support/Sim_port.h"

#include <algorithm>

#include "port/Ovax_com_except.h"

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

vbyte sim_port::read_timed(int count)
{
    vbyte got;
    if (count <= 0 || sim.hung_up())
        return got;
    const sim_time total = clock + per_byte * count + constant;
    sim_time between = total;  // runs only once a byte has arrived
    while (got.size() < static_cast<std::size_t>(count) && !sim.hung_up()) {
        const sim_time limit = std::min(total, between);
        std::optional<sim_time> next = sim.next_deadline();
        if (!next || *next > limit) {
            clock = std::max(clock, limit);
            sim.advance(clock);
            break;
        }
        clock = std::max(clock, *next);
        for (const supply_answer& a : sim.take_answers(clock, static_cast<std::size_t>(count) - got.size())) {
            got.push_back(a.byte);
            between = clock + interval;
        }
    }
    return got;
}

std::uint8_t sim_port::read_byte()
{
    if (!opened)
        return 0;
    vbyte b = read_timed(1);
    if (b.empty())
        throw ovax_com_except(err_timeout);
    return b[0];
}

vbyte sim_port::read(int count)
{
    if (!opened)
        return {};
    return read_timed(count);
}

void sim_port::resync(vbyte& sent, vbyte& received)
{
    const sim_time give_up = clock + resync_bound;
    bool done = false;
    while (!done) {
        if (!opened || sim.hung_up())
            throw ovax_com_except(err_no_port);
        sim.receive(sync_byte, clock);
        sent.push_back(sync_byte);
        vbyte got = read_timed(5);
        if (got.empty())
            done = true;
        for (std::uint8_t b : got) {
            received.push_back(b);
            done = (b == sync_byte);
        }
        if (clock >= give_up)
            break;
    }
}

std::unique_ptr<ovax_com> sim_port::create(int index)
{
    auto p = std::make_unique<sim_port>(sim.config());
    p->open("COM" + std::to_string(index + 1));
    return p;
}
