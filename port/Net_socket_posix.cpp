// SPDX-License-Identifier: GPL-3.0-or-later
// The network port's TCP stream on POSIX: a non-blocking socket, every wait a poll with
// a deadline on the monotonic clock.

#include "port/Net_socket.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port/Net_resolve.h"

using port_timing::instant;

// Opens a TCP connection and moves bytes over it, trying each system call first and waiting only
// when it would block. net_connect resolves the name, walks the addresses and hands back an owned
// net_socket, whose descriptor the closer releases; net_receive and net_send_all then work on that
// object. All three share wait_for and take one absolute deadline for the whole call, so retries
// and short transfers do not stretch a wait.
struct net_socket {
    int fd = -1;
};

void net_socket_closer::operator()(net_socket* s) const
{
    if (s && s->fd >= 0)
        ::close(s->fd);
    delete s;
}

instant net_now()
{
    return std::chrono::duration_cast<instant>(std::chrono::steady_clock::now().time_since_epoch());
}

namespace {

// poll until the deadline; 0 when it passed. ppoll keeps microseconds where poll would
// round a 20 ms silence to whole milliseconds.
short wait_for(int fd, short events, instant deadline)
{
    for (;;) {
        // Measured afresh each turn, since a signal or an early wake-up has used part of the time.
        // A deadline already past gives 0, so the descriptor is still looked at once, without
        // waiting.
        const instant left = deadline - net_now();
        const auto us = std::max<long long>(left.count(), 0);
        pollfd p{fd, events, 0};
#ifdef __linux__
        // 1,500,000 us becomes 1 s and 500,000,000 ns; the nanosecond field must stay below one
        // second.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        const int n = ::ppoll(&p, 1, &ts, nullptr);
#else
        // Rounded up: a wait of 1 us asks for 1 ms and not for 0, which would spin until the
        // deadline.
        const int n = ::poll(&p, 1, static_cast<int>((us + 999) / 1000));
#endif
        if (n > 0)
            return p.revents;
        if (n == 0 && net_now() >= deadline)
            return 0;
        if (n < 0 && errno != EINTR)
            return POLLERR;
    }
}

} // namespace

net_connect_result net_connect(const std::string& host, const std::string& port, std::chrono::milliseconds limit)
{
    net_connect_result r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    // One deadline for the lookup and all addresses together: with a limit of 5 s, a lookup of 2 s
    // leaves 3 s for connecting.
    const instant give_up = net_now() + limit;
    addrinfo* list = nullptr;
    bool slow = false;
    const int rc = resolve_within(host, port, hints, give_up, list, slow);
    if (slow) {
        r.error = net_connect_error::no_answer;
        return r;
    }
    if (rc != 0 || !list) {
        r.error = rc == EAI_SYSTEM || rc == EAI_MEMORY ? net_connect_error::other : net_connect_error::host_not_found;
        r.system_code = rc == EAI_SYSTEM ? errno : 0;
        return r;
    }
    // Stands if no address gets as far as a connection attempt, as when socket() fails for each;
    // system_code then holds the last errno.
    r.error = net_connect_error::other;
    for (addrinfo* a = list; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            r.system_code = errno;
            continue;
        }
        const instant began = net_now();
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                const short ev = wait_for(fd, POLLOUT, give_up);
                if (ev == 0) {
                    err = ETIMEDOUT;
                } else {
                    // Becoming writable only says that the attempt is over. SO_ERROR gives the
                    // outcome and overwrites EINPROGRESS in err, with 0 for a connection made.
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                }
            }
        }
        if (err == 0) {
            r.connect_time = std::chrono::duration_cast<std::chrono::microseconds>(net_now() - began);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            r.socket.reset(new net_socket{fd});
            r.error = net_connect_error::none;
            r.system_code = 0;
            break;
        }
        ::close(fd);
        const net_connect_error kind = err == ETIMEDOUT      ? net_connect_error::no_answer
                                       : err == ECONNREFUSED ? net_connect_error::refused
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
    for (;;) {
        // Tried before any wait, so bytes already received are handed over even when the deadline
        // has passed.
        const ssize_t n = ::recv(s.fd, buffer, size, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
#ifdef TCP_QUICKACK
            // Acknowledge at once, every time (Linux forgets it): a server that sends
            // without TCP_NODELAY holds its next byte until our acknowledgement, which
            // would otherwise wait up to 40 ms, past a read's 20 ms between bytes.
            const int one = 1;
            ::setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
            return net_io::data;
        }
        if (n == 0)
            return net_io::closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return net_io::closed;
        const short ev = wait_for(s.fd, POLLIN, deadline);
        if (ev == 0)
            return net_io::deadline;
        // POLLIN, POLLHUP or POLLERR: the next recv says which.
    }
}

bool net_send_all(net_socket& s, const std::uint8_t* data, std::size_t size, instant deadline)
{
    std::size_t sent = 0;
    while (sent < size) {
        // Sending to a peer that has gone would raise SIGPIPE, which by default ends the process;
        // MSG_NOSIGNAL leaves only the errno.
        const ssize_t n = ::send(s.fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Reached only when the socket takes nothing more. On false, part of the data may already
        // have gone out, and the caller is not told how much.
        const short ev = wait_for(s.fd, POLLOUT, deadline);
        if (ev == 0 || (ev & (POLLERR | POLLHUP)))
            return false;
    }
    return true;
}
