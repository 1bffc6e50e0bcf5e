// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What each platform file (Net_socket_posix.cpp, Net_socket_win32.cpp) gives the network
// port (Net_com.cpp): a connected TCP stream with bounded waits. Private to the port
// layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "port/Port_timing.h"

#include "port/Net_com.h"

using net_socket_ptr = std::unique_ptr<net_socket, net_socket_closer>;

enum class net_connect_error { none, host_not_found, refused, no_answer, other };

struct net_connect_result {
    net_socket_ptr socket;
    net_connect_error error = net_connect_error::none;
    int system_code = 0;
    // From the first connection attempt on the address that answered until it did: one
    // round trip of the network.
    std::chrono::microseconds connect_time{0};
};

// One of the name's addresses did not connect (kind: no_answer, refused or other). A
// refusal from one address and silence from another say the silence, the one that cost
// the time: it is kept, and true says the search ends. A refusal is kept over any other
// failure.
inline bool note_failed_address(net_connect_result& r, net_connect_error kind, int system_code)
{
    if (kind == net_connect_error::refused || r.error != net_connect_error::refused ||
        kind == net_connect_error::no_answer) {
        r.error = kind;
        r.system_code = system_code;
    }
    return kind == net_connect_error::no_answer;
}

// Resolves host (a name, an IPv4 address, or an IPv6 address without brackets) and
// connects to port within limit, trying each address the name has. The stream has no
// Nagle delay: every write goes out at once.
net_connect_result net_connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit);

// The monotonic clock the deadlines below are on.
port_timing::instant net_now();

enum class net_io { data, deadline, closed };
// Waits until bytes arrive or the deadline passes (a deadline already past: no wait),
// then takes up to size of them. closed: the peer ended the stream or it failed.
net_io net_receive(net_socket& s, std::uint8_t* buffer, std::size_t size, std::size_t& got,
                   port_timing::instant deadline);

// Sends all bytes; false when the stream fails or stays blocked until the deadline.
bool net_send_all(net_socket& s, const std::uint8_t* data, std::size_t size, port_timing::instant deadline);
