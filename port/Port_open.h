// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "port/Ovax_com.h"
#include "port/Ovax_ser_com.h"

// One place that knows which kind of port a name stands for: "rfc2217://HOST:PORT" and
// "tcp://HOST:PORT" a network port, anything else a serial device ("COMn" looked up in
// device_folder).

// A new port of the kind the name asks for, not yet open.
std::unique_ptr<ovax_com> make_port_for(const std::string& name,
                                        std::string device_folder = ovax_ser_com::default_device_folder);

// A port that becomes a serial or a network port with each name it opens, for an engine
// that keeps one port for its whole life while the user types different names.
class ovax_any_com : public ovax_com {
public:
    explicit ovax_any_com(std::string device_folder = ovax_ser_com::default_device_folder);

    bool open(std::string name) override;
    std::uint8_t transfer_byte(std::uint8_t b) override;
    void write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void close() override;
    void write(vbyte block) override;
    vbyte read(int count) override;
    vbyte write_read(vbyte block, int count) override;
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override;
    std::unique_ptr<ovax_com> create(int index) override;
    vbyte read_waiting() override;
    bool line_gone() override;

    // The port the latest open made (a serial or a network port); null before any.
    ovax_com* current() const { return port.get(); }

private:
    // Takes over what the current port says of itself.
    void mirror();
    // Mirrors when it goes out of scope: after an operation, also one that threw.
    struct mirror_after {
        ovax_any_com& self;
        ~mirror_after() { self.mirror(); }
    };

    std::string folder;
    std::unique_ptr<ovax_com> port;
};

// Makes ovax_any_com ports: what an engine connects through wherever a user names the
// port.
port_factory any_port_factory(std::string device_folder = ovax_ser_com::default_device_folder);

// The serial port behind a port, or null when it is another kind (network, a test's).
const ovax_ser_com* serial_port_of(const ovax_com* port);

// The round trip a network port measured when it opened; nothing for other kinds.
std::optional<std::chrono::microseconds> network_round_trip(const ovax_com* port);
