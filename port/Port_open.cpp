// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Port_open.h"

#include "port/Net_com.h"
#include "port/Ovax_com_except.h"

// Picks a port class by name and lets one long-lived wrapper stand in for whichever kind it opened
// last. Operations on the wrapper go to the port it owns, and state that port keeps about itself
// is then copied into the wrapper's own fields, so code holding only the wrapper sees current
// values. Before any open there is no inner port, and plain reads and writes then do nothing or
// give zero or empty results. The lookups at the end unwrap the wrapper before testing the port's
// type.
std::unique_ptr<ovax_com> make_port_for(const std::string& name, std::string device_folder)
{
    if (is_network_port_name(name))
        return std::make_unique<ovax_net_com>();
    return std::make_unique<ovax_ser_com>(std::move(device_folder));
}

ovax_any_com::ovax_any_com(std::string device_folder) : folder(std::move(device_folder))
{
    kind = "COM";
}

// Without a port only `opened` is reset; kind, arrivals and open_failed keep the values they had.
void ovax_any_com::mirror()
{
    opened = port && port->is_opened();
    if (port) {
        kind = port->port_kind();
        arrivals = port->last_arrivals();
        open_failed = port->open_error();
    }
}

bool ovax_any_com::open(std::string name)
{
    const bool network = is_network_port_name(name);
    if (port)
        port->close();
    if (!port || network != (dynamic_cast<ovax_net_com*>(port.get()) != nullptr))
        port = make_port_for(name, folder);
    port->open(std::move(name));
    mirror();
    return opened;
}

std::uint8_t ovax_any_com::transfer_byte(std::uint8_t b)
{
    // Destroyed after the return value has been computed, so the mirror sees the state the
    // operation left behind.
    const mirror_after done{*this};
    return port ? port->transfer_byte(b) : 0;
}

void ovax_any_com::write_byte(std::uint8_t b)
{
    const mirror_after done{*this};
    if (port)
        port->write_byte(b);
}

std::uint8_t ovax_any_com::read_byte()
{
    const mirror_after done{*this};
    return port ? port->read_byte() : 0;
}

void ovax_any_com::close()
{
    const mirror_after done{*this};
    if (port)
        port->close();
}

void ovax_any_com::write(vbyte block)
{
    const mirror_after done{*this};
    if (port)
        port->write(std::move(block));
}

vbyte ovax_any_com::read(int count)
{
    const mirror_after done{*this};
    return port ? port->read(count) : vbyte{};
}

vbyte ovax_any_com::write_read(vbyte block, int count)
{
    const mirror_after done{*this};
    return port ? port->write_read(std::move(block), count) : vbyte{};
}

void ovax_any_com::resync(vbyte& sent, vbyte& received)
{
    // Never opened: like a closed serial port, the first sync byte cannot be written.
    if (!port)
        throw ovax_com_except(err_no_port);
    const mirror_after done{*this};
    port->resync(sent, received);
}

std::unique_ptr<ovax_com> ovax_any_com::create(int index)
{
    auto p = std::make_unique<ovax_any_com>(folder);
    // An index outside port_names, a negative one included, throws std::out_of_range. The result
    // of open is not passed on, so callers ask the returned port whether it is open.
    p->open(port_names.at(static_cast<std::size_t>(index)));
    return p;
}

vbyte ovax_any_com::read_waiting()
{
    return port ? port->read_waiting() : vbyte{};
}

bool ovax_any_com::line_gone()
{
    return port && port->line_gone();
}

port_factory any_port_factory(std::string device_folder)
{
    return [device_folder] { return std::make_unique<ovax_any_com>(device_folder); };
}

namespace {

// A null port, or a wrapper that has opened nothing, gives null, which the callers' casts turn
// into "not this kind".
const ovax_com* inner(const ovax_com* port)
{
    if (const auto* any = dynamic_cast<const ovax_any_com*>(port))
        return any->current();
    return port;
}

} // namespace

const ovax_ser_com* serial_port_of(const ovax_com* port)
{
    return dynamic_cast<const ovax_ser_com*>(inner(port));
}

std::optional<std::chrono::microseconds> network_round_trip(const ovax_com* port)
{
    if (const auto* net = dynamic_cast<const ovax_net_com*>(inner(port)))
        return net->round_trip();
    return std::nullopt;
}
