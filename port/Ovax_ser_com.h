// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "port/Ovax_com.h"

// "COM1" ... "COM16": entry i is "COM" followed by i + 1.
extern const std::array<std::string, 16> port_names;

// The platform's open device; each platform file defines it (Serial_line.h).
struct serial_line;
struct serial_line_closer {
    void operator()(serial_line* d) const;
};
struct serial_cancel;
struct serial_cancel_closer {
    void operator()(serial_cancel* c) const;
};

// The serial COM port: 9600 baud, 8N1, raw and transparent, no flow control, DTR and
// RTS off, opened for exclusive use. On POSIX the exclusive flag is cleared when this
// process ends in any way (a small guard process that holds the line clears it), so
// that a killed program does not leave the port locked; a flag left by another program
// that has ended, with nobody but the line's other end holding the device, is taken
// over, and a flag that a live program set refuses the open, for root too.
//
// Read time-outs (port/Port_timing.h): a read for N bytes returns when N bytes have
// arrived, when more than 20 ms pass between two received bytes, or when 20 * N + 10 ms
// have passed since it began, whichever comes first (30 ms for one byte, 210 ms for
// ten). A device that hangs up ends a read at once with what it has; a recovery then
// goes on to its next sync byte, whose write fails (err_no_port).
//
// Names: "COM1" ... "COM16" open <device folder>/ttyS0 ... ttyS15; any other name is a
// device path used unchanged. An empty name, or one holding a NUL byte, opens nothing.
// On Windows every name goes to CreateFileA unchanged ("COM1", or "\\.\COM10" for the
// two-digit ports) and the folder is not used; a device that is not a serial port is
// refused.
class ovax_ser_com : public ovax_com {
public:
    static constexpr const char* default_device_folder = "/dev";

    ovax_ser_com() : ovax_ser_com(std::string(default_device_folder)) {}
    // A port whose "COMn" names are looked up in device_folder (tests use a folder of
    // links to pseudo-terminals, so that no test opens the machine's own ports).
    explicit ovax_ser_com(std::string device_folder);
    // Opens port_names[index] (0 to 15); the result of the open is not checked.
    explicit ovax_ser_com(int index);
    ovax_ser_com(int index, std::string device_folder);
    // Closes the device if it is still open, so that it is released for others.
    ~ovax_ser_com() override;

    ovax_ser_com(const ovax_ser_com&) = delete;
    ovax_ser_com& operator=(const ovax_ser_com&) = delete;

    bool open(std::string name) override;
    void write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void close() override;
    void write(vbyte block) override;
    vbyte read(int count) override;
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override;
    // A new port for port_names[index] with this port's device folder.
    std::unique_ptr<ovax_com> create(int index) override;
    vbyte read_waiting() override;
    vbyte read_continued(int count) override;
    vbyte read_burst(int limit) override;
    bool line_gone() override;

    // The latest open went ahead past an exclusive lock that a program which has ended
    // had left on the line (POSIX: the terminal's exclusive flag outlives its setter
    // while another process, such as the line's other end, keeps the device open).
    bool took_stale_lock() const { return stale_lock; }

    // The platform handle (a file descriptor, or a Win32 HANDLE) while open; the
    // invalid value (-1) before the first open and after a failed one.
    std::intptr_t native_handle() const;

    // Thread-safe, from any thread: a read or write under way ends at once as a failed
    // one (a read returns what it has), and nothing more is opened, written or waited
    // for on this port object. For scans that give up; the port is then thrown away.
    void cancel();

    // The device path a port name opens (on Windows: the name itself).
    std::string device_path(const std::string& name) const;
    const std::string& device_folder() const { return folder; }

    // Makes closed serial ports that look up "COMn" names in device_folder.
    static port_factory factory(std::string device_folder = default_device_folder);

private:
    std::unique_ptr<serial_line, serial_line_closer> dev;
    std::string folder;
    bool stale_lock = false;
    // Made with the port and never replaced, so that cancel() may race with open/close.
    std::unique_ptr<serial_cancel, serial_cancel_closer> stop;
    // When the latest byte of the latest read came (none when that read brought none).
    std::optional<std::chrono::steady_clock::time_point> latest_byte;
    // Whether those bytes came at the line's pace, one by one, rather than all at once.
    bool latest_paced = false;
    static bool paced(const arrival_times& a);
    void note_latest(const arrival_times& a);
};
