// SPDX-License-Identifier: GPL-3.0-or-later
// The network port's TCP stream on Windows: Winsock 2, a non-blocking socket, every wait
// a select with a deadline on the monotonic clock.

#include "port/Net_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "port/Net_resolve.h"

using port_timing::instant;

// Connects, receives and sends through Winsock, trying each call at once and falling back on
// select when it reports WSAEWOULDBLOCK. net_connect makes sure Winsock is started, resolves the
// name and tries its addresses in turn under one deadline; the net_socket it hands over owns the
// SOCKET until net_socket_closer closes it. Connecting and receiving wait in wait_for, sending in
// wait_writable. Socket errors come from WSAGetLastError, not errno, and must be read before
// another Winsock call replaces them.
struct net_socket {
    SOCKET s = INVALID_SOCKET;
};

namespace {

// Winsock is started once, the first time a network port connects, and left running.
bool winsock_ready()
{
    // A static local is initialised once even when threads race here, and the result is kept:
    // after a failed start, later connects fail too, without another try.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// select until the socket is ready or the deadline passes: 1 ready, 0 time-out, -1 error.
// A connection attempt's failure shows among the exceptions; a read watches only for
// data, so that urgent data a server may send cannot wake it without end.
int wait_for(SOCKET s, bool for_connect, instant deadline)
{
    for (;;) {
        const instant left = deadline - net_now();
        const long long us = left.count() > 0 ? left.count() : 0;
        // select rewrites the sets to show what it found, so they cannot serve a second turn and
        // are filled anew each time.
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
        const int n = ::select(0, for_connect ? nullptr : &ready, for_connect ? &ready : nullptr,
                               for_connect ? &failed : nullptr, &tv);
        // For a connection, a wake-up through failed alone leaves ready empty and gives -1.
        if (n > 0)
            return FD_ISSET(s, &ready) ? 1 : -1;
        // A zero before the deadline means select woke early; the loop goes on with the time that
        // is left.
        if (n == 0 && net_now() >= deadline)
            return 0;
        if (n < 0)
            return -1;
    }
}

// Waits until the socket takes more bytes; false at the deadline or on failure.
bool wait_writable(SOCKET s, instant deadline)
{
    for (;;) {
        const instant left = deadline - net_now();
        const long long us = left.count() > 0 ? left.count() : 0;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(s, &ready);
        timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
        const int n = ::select(0, nullptr, &ready, nullptr, &tv);
        if (n > 0)
            return true;
        if (n < 0 || net_now() >= deadline)
            return false;
    }
}

} // namespace

void net_socket_closer::operator()(net_socket* s) const
{
    if (s && s->s != INVALID_SOCKET)
        ::closesocket(s->s);
    delete s;
}

instant net_now()
{
    return std::chrono::duration_cast<instant>(std::chrono::steady_clock::now().time_since_epoch());
}

net_connect_result net_connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit)
{
    net_connect_result r;
    if (!winsock_ready()) {
        r.error = net_connect_error::other;
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const instant give_up = net_now() + limit;
    addrinfo* list = nullptr;
    bool slow = false;
    const int rc = resolve_within(host, port, hints, give_up, list, slow);
    if (slow) {
        r.error = net_connect_error::no_answer;
        return r;
    }
    if (rc != 0 || !list) {
        // getaddrinfo returns Winsock error codes here, so rc itself can serve as the system code.
        r.error = rc == WSA_NOT_ENOUGH_MEMORY ? net_connect_error::other : net_connect_error::host_not_found;
        r.system_code = rc;
        return r;
    }
    r.error = net_connect_error::other;
    for (addrinfo* a = list; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            r.system_code = WSAGetLastError();
            continue;
        }
        // Must come before connect, which would otherwise block for as long as the system allows,
        // even past give_up.
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        // Taken again for each address, so time lost on earlier ones does not count in
        // connect_time.
        const instant began = net_now();
        int err = 0;
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                const int w = wait_for(s, true, give_up);
                if (w == 0) {
                    err = WSAETIMEDOUT;
                } else {
                    // Asked after success and failure alike: SO_ERROR replaces WSAEWOULDBLOCK in
                    // err with the outcome, 0 when connected.
                    int so = 0;
                    int len = sizeof so;
                    err = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len) == 0
                              ? so
                              : WSAGetLastError();
                    // select reported a failure but the socket names none; without this, err 0
                    // would pass for a connection.
                    if (w < 0 && err == 0)
                        err = WSAECONNREFUSED;
                }
            }
        }
        if (err == 0) {
            r.connect_time = std::chrono::duration_cast<std::chrono::microseconds>(net_now() - began);
            const BOOL one = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            r.socket.reset(new net_socket{s});
            r.error = net_connect_error::none;
            r.system_code = 0;
            break;
        }
        ::closesocket(s);
        const net_connect_error kind = err == WSAETIMEDOUT      ? net_connect_error::no_answer
                                       : err == WSAECONNREFUSED ? net_connect_error::refused
                                                                : net_connect_error::other;
        if (note_failed_address(r, kind, err))
            break;  // the time is spent
    }
    ::freeaddrinfo(list);
    return r;
}

net_io net_receive(net_socket& s, std::uint8_t* buffer, std::size_t size, std::size_t& got, instant deadline)
{
    got = 0;
    // recv takes an int: on a 64-bit build a size of 3,000,000,000 is cut to 2,147,483,647 here,
    // where a plain cast would turn negative.
    const int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    for (;;) {
        const int n = ::recv(s.s, reinterpret_cast<char*>(buffer), want, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return net_io::data;
        }
        if (n == 0)
            return net_io::closed;
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return net_io::closed;
        const int w = wait_for(s.s, false, deadline);
        if (w == 0)
            return net_io::deadline;
        if (w < 0)
            return net_io::closed;
    }
}

bool net_send_all(net_socket& s, const std::uint8_t* data, std::size_t size, instant deadline)
{
    std::size_t sent = 0;
    while (sent < size) {
        const std::size_t left = size - sent;
        // 5,000,000,000 bytes need at least three sends: two of 2,147,483,647 and one of
        // 705,032,706. send may take less than asked, so left is worked out again each turn.
        const int chunk = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        const int n = ::send(s.s, reinterpret_cast<const char*>(data + sent), chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        // The deadline counts only while the socket is full; as long as send takes bytes, it is
        // not looked at.
        if (!wait_writable(s.s, deadline))
            return false;
    }
    return true;
}
