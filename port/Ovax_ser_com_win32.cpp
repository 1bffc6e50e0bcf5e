// SPDX-License-Identifier: GPL-3.0-or-later
// The serial COM port on Win32: kernel32's comm calls, blocking, no overlapped I/O.

#include "port/Serial_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <windows.h>

using port_timing::read_end;

// No overlapped I/O here, so a read under way runs to its own time-out (at most
// 20 ms a byte plus 10 ms); nothing starts after the flag is set.
struct serial_cancel {
    std::atomic<bool> set{false};
};

struct serial_line {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const serial_cancel* cancel = nullptr;
};

namespace {

// Every field written, so the line ends up the same whatever state it was left in.
DCB line_settings()
{
    DCB d;
    ZeroMemory(&d, sizeof d);
    d.DCBlength = sizeof d;
    d.BaudRate = CBR_9600;
    d.fBinary = 1;
    d.fParity = 0;
    d.fOutxCtsFlow = 0;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    d.fDsrSensitivity = 0;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 0;
    d.fInX = 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl = RTS_CONTROL_DISABLE;
    d.fAbortOnError = 0;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    return d;
}

COMMTIMEOUTS line_timeouts()
{
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    // The read time-out rule itself: the system keeps both deadlines.
    t.ReadIntervalTimeout = static_cast<DWORD>(port_timing::interval.count());
    t.ReadTotalTimeoutMultiplier = static_cast<DWORD>(port_timing::total_per_byte.count());
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(port_timing::total_constant.count());
    // A byte takes about 1.04 ms at 9600 baud: a device that takes far longer to accept
    // a block counts as failed rather than holding the caller for ever.
    t.WriteTotalTimeoutMultiplier = 2;
    t.WriteTotalTimeoutConstant = 1000;
    return t;
}

open_failure failure_from(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return {open_reason::no_such_device, static_cast<int>(error)};
    // A COM port that another program holds answers "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return {open_reason::held_by_another, static_cast<int>(error)};
    default: return {open_reason::other, static_cast<int>(error)};
    }
}

bool cancelled(const serial_line& d)
{
    return d.cancel && d.cancel->set.load();
}

} // namespace

serial_cancel* new_serial_cancel()
{
    return new serial_cancel;
}

void serial_cancel_set(serial_cancel& c)
{
    c.set = true;
}

bool serial_cancel_is_set(const serial_cancel& c)
{
    return c.set.load();
}

void serial_cancel_closer::operator()(serial_cancel* c) const
{
    delete c;
}

void serial_line_closer::operator()(serial_line* d) const
{
    CloseHandle(d->handle);
    delete d;
}

std::string ovax_ser_com::device_path(const std::string& name) const
{
    return name;
}

serial_line* open_serial_device(const std::string& path, open_failure& why, const serial_cancel* cancel)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = failure_from(GetLastError());
        return nullptr;
    }
    // A name may just as well open a file or another device; only a serial port takes
    // line settings, and without the read time-outs a read could wait for ever.
    DCB current;
    ZeroMemory(&current, sizeof current);
    current.DCBlength = sizeof current;
    DCB wanted = line_settings();
    COMMTIMEOUTS timeouts = line_timeouts();
    if (!GetCommState(h, &current) || !SetCommState(h, &wanted) || !SetCommTimeouts(h, &timeouts)) {
        why = {open_reason::not_serial, static_cast<int>(GetLastError())};
        CloseHandle(h);
        return nullptr;
    }
    // Bytes left over from before the open belong to nobody's exchange.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return new serial_line{h, cancel};
}

std::intptr_t serial_native_handle(const serial_line& d)
{
    return reinterpret_cast<std::intptr_t>(d.handle);
}

bool serial_line_gone(serial_line& d)
{
    // Fails once the device behind the handle has been removed; it also clears the
    // line's error flags, which nothing here uses (fAbortOnError is off).
    DWORD errors = 0;
    return ClearCommError(d.handle, &errors, nullptr) == 0;
}

bool serial_write_all(serial_line& d, const std::uint8_t* data, std::size_t size)
{
    DWORD written = 0;
    if (cancelled(d))
        return false;
    if (!WriteFile(d.handle, data, static_cast<DWORD>(size), &written, nullptr))
        return false;
    // A write time-out completes the call "successfully" with the bytes it managed.
    return written == size;
}

namespace {

// One ReadFile of up to count bytes into got; the system keeps the time-outs.
read_end read_once(serial_line& d, std::size_t count, vbyte& got)
{
    got.resize(count);
    DWORD n = 0;
    const bool ok = ReadFile(d.handle, got.data(), static_cast<DWORD>(count), &n, nullptr);
    got.resize(ok ? std::min<std::size_t>(n, count) : 0);
    if (!ok)
        return read_end::failed;
    if (got.size() == count)
        return read_end::complete;
    // A device that went away may still end reads "successfully" on their time-outs;
    // asking for its state tells silence from a line that is gone.
    COMSTAT status;
    DWORD errors = 0;
    return ClearCommError(d.handle, &errors, &status) ? read_end::deadline : read_end::failed;
}

} // namespace

bool serial_read_keeps_starts()
{
    return false;
}

read_end serial_read(serial_line& d, int count, vbyte& got, ovax_com::arrival_times& when, std::optional<read_start>)
{
    got.clear();
    when = {};
    if (count <= 0)
        return read_end::complete;
    // ReadFile needs its room up front. Any reply the engine asks for fits in one piece,
    // read under the exact time-outs; a larger count is read in pieces of that size, so
    // that a huge count does not take its size in memory before anything arrives (the
    // time-outs then hold per piece).
    constexpr std::size_t piece = std::size_t{1} << 17;
    const std::size_t want = static_cast<std::size_t>(count);
    read_end how = read_end::complete;
    while (got.size() < want) {
        if (cancelled(d))
            return read_end::failed;
        vbyte chunk;
        how = read_once(d, std::min(piece, want - got.size()), chunk);
        got.insert(got.end(), chunk.begin(), chunk.end());
        if (how != read_end::complete)
            break;
    }
    if (!got.empty()) {
        // The system hands the bytes over at once: only the arrival of the whole is known.
        when.count = static_cast<int>(got.size());
        when.first = when.last = std::chrono::steady_clock::now();
    }
    return how;
}

vbyte serial_read_waiting(serial_line& d)
{
    COMSTAT status;
    DWORD errors = 0;
    vbyte got;
    if (!ClearCommError(d.handle, &errors, &status) || status.cbInQue == 0)
        return got;
    // The bytes are there already, so the read time-outs do not come into it.
    read_once(d, status.cbInQue, got);
    return got;
}

bool serial_took_stale_lock(const serial_line&)
{
    // A share mode of 0 ends with the process that held it: no lock outlives its holder.
    return false;
}
