// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "protocol/Ovax_proto.h"

// The traffic monitor's notation, apart from any widget: one transaction as three lines,
// "Host:" + the host text, "PSU :" + the supply text, and an empty line.
//   <0xNN>  a byte of first (sent by the host)
//   [0xNN]  a byte of second (an answer)
//   {0xNN}  a byte of third (trailing bytes, or bytes of a recovery)
// bus_timers true interleaves the two lines byte by byte; false puts the supply's bytes
// to the right of all the host's bytes.
enum class monitor_layout { sequential, interleaved };

inline monitor_layout layout_for(bool bus_timers)
{
    return bus_timers ? monitor_layout::interleaved : monitor_layout::sequential;
}

// Appends the host line and the supply line, each ending in '\n'. The empty line that
// follows a transaction is the caller's to add (between transactions, or at the end).
void append_monitor_lines(std::string& out, const transaction& t, monitor_layout layout);

// The whole three-line text of one transaction: host line, supply line, empty line.
std::string monitor_text(const transaction& t, monitor_layout layout);
