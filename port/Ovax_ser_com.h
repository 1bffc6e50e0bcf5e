#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "port/Ovax_com.h"

// "COM1" ... "COM16": entry i is "COM" followed by i + 1.
extern const std::array<std::string, 16> port_names;

// The serial COM port: 9600 baud, 8N1, raw and transparent, no flow control, DTR and
// RTS off, opened for exclusive use.
//
// Read time-outs: a read for N bytes returns when N bytes have arrived, when more than
// 20 ms pass between two received bytes, or when 20 * N + 10 ms have passed since it
// began, whichever comes first (30 ms for one byte, 210 ms for ten). A device that
// hangs up ends a read at once with what it has.
//
// Names: "COM1" ... "COM16" open <device folder>/ttyS0 ... ttyS15; any other name is a
// device path used unchanged. An empty or unknown name makes open() return false.
// On Windows every name goes to CreateFileA unchanged ("COM1", or "\\.\COM10" for the
// two-digit ports), and a device that is not a serial port is refused.
class ovax_ser_com : public ovax_com {
public:
    ovax_ser_com();
    // Opens port_names[index] (0 to 15); the result of the open is not checked.
    explicit ovax_ser_com(int index);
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
    std::unique_ptr<ovax_com> create(int index) override;

    // The platform handle (a file descriptor, or a Win32 HANDLE) while open; the
    // invalid value (-1) before the first open and after a failed one.
    std::intptr_t native_handle() const { return handle; }

#ifndef _WIN32
    // The device path a port name opens.
    static std::string device_path(const std::string& name);
    // Test seam: the folder in which the ttyS names of "COMn" are looked up ("/dev").
    // Tests point it at a folder of links to pseudo-terminals so that no test ever
    // opens the machine's own serial ports.
    static void set_device_folder(std::string folder);
    static const std::string& device_folder();
#endif

    static constexpr int interval_ms = 20;        // silence between two bytes that ends a read
    static constexpr int total_per_byte_ms = 20;  // read total: 20 ms per byte asked for ...
    static constexpr int total_constant_ms = 10;  // ... plus 10 ms
    // resync gives up after this much time of cycles with a peer that keeps chattering.
    static constexpr std::chrono::milliseconds resync_bound{2000};

private:
    // Reads up to count bytes under the time-outs into got; never throws. False when
    // the platform's read call itself failed (got then holds nothing).
    bool read_timed(int count, vbyte& got);
    // Writes all bytes; false when the device refuses them or stays blocked too long.
    bool write_all(const std::uint8_t* data, std::size_t size);
    int fd() const { return static_cast<int>(handle); }

    std::intptr_t handle = -1;
#ifndef _WIN32
    // A timer for the read deadlines: poll's own time-out may fire late by 0.1 % of the
    // wait (0.2 ms on a 210 ms read), a timer does not.
    int deadline_timer = -1;
#endif
};
