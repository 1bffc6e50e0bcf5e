// The serial COM port on Win32: kernel32's comm calls, blocking, no overlapped I/O.

#include "port/Ovax_ser_com.h"

#include <algorithm>

#include <windows.h>

#include "port/Ovax_com_except.h"

namespace {

HANDLE as_handle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

const std::intptr_t invalid_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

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
    t.ReadIntervalTimeout = ovax_ser_com::interval_ms;
    t.ReadTotalTimeoutMultiplier = ovax_ser_com::total_per_byte_ms;
    t.ReadTotalTimeoutConstant = ovax_ser_com::total_constant_ms;
    // A byte takes about 1.04 ms at 9600 baud: a device that takes far longer to accept
    // a block counts as failed rather than holding the caller for ever.
    t.WriteTotalTimeoutMultiplier = 2;
    t.WriteTotalTimeoutConstant = 1000;
    return t;
}

} // namespace

bool ovax_ser_com::open(std::string name)
{
    close();
    handle = invalid_handle;
    if (name.empty())
        return false;

    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // A name may just as well open a file or another device; only a serial port takes
    // line settings, and without the read time-outs a read could wait for ever.
    DCB current;
    ZeroMemory(&current, sizeof current);
    current.DCBlength = sizeof current;
    DCB wanted = line_settings();
    COMMTIMEOUTS timeouts = line_timeouts();
    if (!GetCommState(h, &current) || !SetCommState(h, &wanted) || !SetCommTimeouts(h, &timeouts)) {
        CloseHandle(h);
        return false;
    }
    // Bytes left over from before the open belong to nobody's exchange.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    handle = reinterpret_cast<std::intptr_t>(h);
    opened = true;
    return true;
}

void ovax_ser_com::close()
{
    if (!opened)
        return;
    CloseHandle(as_handle(handle));
    opened = false;
}

bool ovax_ser_com::write_all(const std::uint8_t* data, std::size_t size)
{
    DWORD written = 0;
    if (!WriteFile(as_handle(handle), data, static_cast<DWORD>(size), &written, nullptr))
        return false;
    // A write time-out completes the call "successfully" with the bytes it managed.
    return written == size;
}

bool ovax_ser_com::read_timed(int count, vbyte& got)
{
    got.clear();
    if (count <= 0)
        return true;
    got.resize(static_cast<std::size_t>(count));
    DWORD n = 0;
    const bool ok = ReadFile(as_handle(handle), got.data(), static_cast<DWORD>(count), &n, nullptr);
    got.resize(ok ? std::min<std::size_t>(n, got.size()) : 0);
    return ok;
}
