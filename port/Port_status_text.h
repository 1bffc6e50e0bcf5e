// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "port/Ovax_com.h"
#include "port/Port_holder.h"

// The status line's words for what happened to a port: why an open failed, with the
// cure, and that the device went away or came back. What a supply answered is worded
// in trace/Words.h.

// "/dev/ttyUSB0: no such device", "...: in use by another program (PID 1234, minicom)",
// and so on. The system's code is named for `other`; holder, when known, is named for
// `held_by_another`.
std::string open_failure_text(const std::string& port, const open_failure& why,
                              const std::optional<port_holder>& holder = std::nullopt);

// The words for an open of port that failed, after a look at the device (never an
// open): the dialout cure only for a terminal device, and for a device held by another
// the holder when it can only be that one, else every program that has it open.
std::string device_open_failure_text(const std::string& port, const open_failure& why, const std::string& device_path);

// As open_failure_text for a device held by another, with what the look found.
std::string held_text(const std::string& port, const port_users& users);

// Whether device_path is a terminal device (a serial port, a pseudo-terminal), for which
// the dialout group is the cure of a refused open. False when it cannot be looked at.
bool is_terminal_device(const std::string& device_path);

// An open that went ahead past an exclusive lock whose program had ended: the words
// alone, and after the port's name.
std::string stale_lock_note();
std::string stale_lock_text(const std::string& port);

// A network port's round trip at open: "round trip 0.4 ms", with a warning when it is too
// long for the bus-timered exchanges.
std::string round_trip_text(std::chrono::microseconds round_trip);

// The open device disappeared ("connection lost" for a network port), and came back.
std::string device_gone_text(const std::string& port);
std::string device_back_text(const std::string& port);
