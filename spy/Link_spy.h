// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "port/Ovax_com.h"
#include "protocol/Exchange_record.h"

// Watching a link that another program drives, on a thread of its own:
//  - pass-through: the spy opens the real port, makes a pseudo-terminal for the client
//    program and a symbolic link to it, and moves every byte across unchanged, in
//    order, following the client's line settings on the real port. It never sends a
//    byte of its own.
//  - tap: two receive-only ports on a tap cable, one hearing the host and one the
//    supply; nothing is ever written to either.
// Both directions go through the stream decoder; its records and the spy's events go
// to the callbacks, which are called on the spy's thread. Ports come from a port
// factory as the engine's do; a kind without a descriptor to wait on is read on a
// thread of its own through its interface, and its line settings are not followed.

enum class spy_event_kind : std::uint8_t {
    line_settings,  // the client's line settings, followed on the real port
    not_passed,     // something the client asked for that cannot pass (flow control)
    device_gone,    // a port vanished; the spy has stopped
    error,          // a failure that stopped the spy
    notice,         // said once at the start: what never passes this kind of spy
};

struct spy_event {
    spy_event_kind kind = spy_event_kind::line_settings;
    std::int64_t time_us = 0;  // microseconds since 1970
    std::string text;          // "19200 8N1", "device gone: /dev/ttyUSB0", ...
};

struct spy_callbacks {
    std::function<void(exchange_record)> record;
    std::function<void(const spy_event&)> event;
};

// A spy that cannot start: the message says which port or link and why.
class spy_error : public std::runtime_error {
public:
    enum class cause { port, link, other };
    spy_error(cause c, const std::string& message) : std::runtime_error(message), why(c) {}
    cause why;
};

struct pass_through_options {
    std::string real_port;   // the supply's side: a port name as the engine takes it
    std::string link;        // where the client's link is made
    bool force = false;      // replace a symbolic link that is at link
    port_factory make_port;  // unset: the kind the name asks for (serial, tcp://, rfc2217://)
};

struct tap_options {
    std::string host_side;    // hears what the host sends
    std::string supply_side;  // hears what the supply sends
    port_factory make_port;
};

class link_spy {
public:
    // Open the ports (and make the link) and start the spy's thread; spy_error when a
    // port cannot be opened or the link cannot be made.
    static std::unique_ptr<link_spy> pass_through(const pass_through_options& o, spy_callbacks cb);
    static std::unique_ptr<link_spy> tap(const tap_options& o, spy_callbacks cb);

    virtual ~link_spy() = default;
    // Stops the thread, hands on the last record and releases both ports (and removes
    // the link). Safe to call again, and from any thread but the spy's own.
    virtual void stop() = 0;
    // Whether the thread still runs (false after a port vanished or stop()).
    virtual bool running() const = 0;

    // "pass-through" or "tap".
    virtual std::string mode() const = 0;
    // The supply's side (the real port, or the tap port hearing the supply) and the
    // host's side (the link for the client, or the tap port hearing the host).
    virtual std::string supply_side() const = 0;
    virtual std::string host_side() const = 0;
    // The device the client opens through the link (pass-through), else empty.
    virtual std::string client_device() const = 0;
    // The USB adapter's latency timer of the supply's side in ms, -1 where not told.
    virtual int latency_timer_ms() const = 0;
};

// The USB serial adapter's latency timer for a device path, from sysfs; -1 when the
// system does not tell (not a USB adapter, or not Linux).
int usb_latency_timer_ms(const std::string& device_path, const std::string& sys_root = "/sys");
