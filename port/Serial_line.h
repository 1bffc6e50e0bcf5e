// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What each platform file (Ovax_ser_com_posix.cpp, Ovax_ser_com_win32.cpp) gives the
// shared serial port (Ovax_ser_com.cpp). Private to the port layer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>

#include "port/Ovax_com.h"
#include "port/Ovax_ser_com.h"
#include "port/Port_timing.h"

// serial_cancel (Ovax_ser_com.h) lets another thread end the port's waits; each
// platform file defines it. Once set it stays set.
serial_cancel* new_serial_cancel();
// Thread-safe: every wait of a device opened with c ends at once, now and later.
void serial_cancel_set(serial_cancel& c);
bool serial_cancel_is_set(const serial_cancel& c);

// Opens the device at path for exclusive use and sets up the line; null on failure,
// with the reason in why. cancel (kept, not owned) ends the device's waits.
serial_line* open_serial_device(const std::string& path, open_failure& why, const serial_cancel* cancel);

// Writes all bytes; false when the device refuses them or stays blocked far longer
// than the line needs.
bool serial_write_all(serial_line& d, const std::uint8_t* data, std::size_t size);

// Bytes already under way when a read begins: the latest came at quiet_from, and the read
// ends once the line has been quiet this long since the latest byte.
struct read_start {
    std::chrono::steady_clock::time_point quiet_from;
    std::chrono::microseconds quiet = port_timing::interval;
};

// Reads up to count bytes under the read time-outs into got (emptied first), noting
// when they arrived; with a start, its silence runs from there (a platform whose system
// keeps the time-outs reads as without it). Never throws.
port_timing::read_end serial_read(serial_line& d, int count, vbyte& got, ovax_com::arrival_times& when,
                                  std::optional<read_start> start = std::nullopt);
// Whether this platform's reads can keep a start (else the system keeps the time-outs).
bool serial_read_keeps_starts();

// The bytes already received, without waiting for more.
vbyte serial_read_waiting(serial_line& d);

// Whether the device has hung up or gone, without waiting.
bool serial_line_gone(serial_line& d);

std::intptr_t serial_native_handle(const serial_line& d);

// Whether the open went ahead past an exclusive lock that a program which has ended
// left on the line.
bool serial_took_stale_lock(const serial_line& d);
