// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Session_header.h"

#include "protocol/Ovax_proto.h"

capture_header session_header(const ovax_protocol& engine, std::string tool)
{
    capture_header h;
    h.tool = std::move(tool);
    // The port the session talked to; before any did, the one it tried.
    h.port = engine.connected_port_name();
    if (h.port.empty())
        h.port = engine.last_connect().port;
    engine.get_modes(h.bus_timers, h.checksums);
    const supply_identity id = engine.identity();
    h.crc_checksum = id.crc_checksum;
    h.firmware = id.firmware;
    if (id.block) {
        h.model = id.model_bytes();
        h.serial_number = id.serial_bytes();
        h.identification.assign(id.block->begin(), id.block->end());
    }
    return h;
}
