// The serial COM port on Win32: kernel32's comm calls, blocking, no overlapped I/O.

#include "port/Ovax_ser_com.h"

#include <algorithm>

#include <windows.h>

#include "port/Ovax_com_except.h"

namespace {

std::array<std::string, 16> make_port_names()
{
    std::array<std::string, 16> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = "COM" + std::to_string(i + 1);
    return names;
}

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

const std::array<std::string, 16> port_names = make_port_names();

ovax_ser_com::ovax_ser_com()
{
    kind = "COM";
    handle = invalid_handle;
}

ovax_ser_com::ovax_ser_com(int index) : ovax_ser_com()
{
    open(port_names.at(static_cast<std::size_t>(index)));
}

ovax_ser_com::~ovax_ser_com()
{
    close();
}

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

void ovax_ser_com::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    if (!write_all(&b, 1))
        throw ovax_com_except(err_timeout);
}

void ovax_ser_com::write(vbyte block)
{
    if (!opened)
        return;
    if (!write_all(block.data(), block.size()))
        throw ovax_com_except(err_timeout);
}

vbyte ovax_ser_com::read_timed(int count)
{
    vbyte got;
    if (count <= 0)
        return got;
    got.resize(static_cast<std::size_t>(count));
    DWORD n = 0;
    if (!ReadFile(as_handle(handle), got.data(), static_cast<DWORD>(count), &n, nullptr))
        n = 0;
    got.resize(std::min<std::size_t>(n, got.size()));
    return got;
}

std::uint8_t ovax_ser_com::read_byte()
{
    // Not open: no byte can be read; 0 is returned and nothing is thrown.
    if (!opened)
        return 0;
    vbyte b = read_timed(1);
    if (b.empty())
        throw ovax_com_except(err_timeout);
    return b[0];
}

vbyte ovax_ser_com::read(int count)
{
    if (!opened)
        return {};
    return read_timed(count);
}

void ovax_ser_com::resync(vbyte& sent, vbyte& received)
{
    // A peer that keeps answering with chunks that do not end in 0xF0, or a read that
    // keeps failing, would hold the caller for ever; after the bound the caller goes on
    // with its own error code.
    auto give_up = std::chrono::steady_clock::now() + resync_bound;
    bool done = false;
    while (!done) {
        std::uint8_t sync = sync_byte;
        // A closed handle's value may since name another object: never write to it.
        if (!opened || !write_all(&sync, 1))
            throw ovax_com_except(err_no_port);
        sent.push_back(sync);
        std::uint8_t buf[5];
        DWORD n = 0;
        if (ReadFile(as_handle(handle), buf, sizeof buf, &n, nullptr)) {
            if (n == 0)
                done = true;
            for (DWORD i = 0; i < n && i < sizeof buf; ++i) {
                received.push_back(buf[i]);
                done = (buf[i] == sync_byte);
            }
        }
        if (std::chrono::steady_clock::now() >= give_up)
            break;
    }
}

std::unique_ptr<ovax_com> ovax_ser_com::create(int index)
{
    return std::make_unique<ovax_ser_com>(index);
}
