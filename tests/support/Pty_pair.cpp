// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Pty_pair.h"

#include <cerrno>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

#include "sim/Pty_master.h"

// Opens a pseudo-terminal master and keeps its descriptor and the slave's path, so a test can talk
// to a port as its peer. The object owns the descriptor until close_master() or the destructor
// closes it.
pty_pair::pty_pair()
{
    pty_master pty = open_pty_master();
    master = pty.fd;
    slave = std::move(pty.slave_path);
}

pty_pair::~pty_pair()
{
    close_master();
}

void pty_pair::close_master()
{
    if (master >= 0)
        ::close(master);
    // Makes a second call harmless, such as the destructor's after a test has already hung up.
    master = -1;
}

void pty_pair::write(const vbyte& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the data, so the loop goes on from done.
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("peer write failed");
        done += static_cast<std::size_t>(n);
    }
}

vbyte pty_pair::read_some(std::size_t max, std::chrono::milliseconds timeout, std::chrono::milliseconds quiet)
{
    vbyte got;
    auto wait = timeout;
    while (got.size() < max) {
        pollfd p{master, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !(p.revents & POLLIN))
            break;
        std::uint8_t buf[256];
        ssize_t n = ::read(master, buf, std::min(sizeof buf, max - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
        // From the first bytes on, only the short quiet time counts.
        wait = quiet;
    }
    return got;
}
