// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "port/Ovax_com.h"

// A pseudo-terminal pair for tests: the port under test opens slave_path(), the test
// plays the peer on the master side.
class pty_pair {
public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    const std::string& slave_path() const { return slave; }
    int master_fd() const { return master; }

    // Peer side I/O. read_some waits up to timeout for the first byte, then collects
    // until the line is quiet for quiet or max bytes have come.
    void write(const vbyte& bytes);
    vbyte read_some(std::size_t max, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds quiet = std::chrono::milliseconds(5));
    // Hangs up: the slave side then sees the line gone.
    void close_master();

private:
    int master = -1;
    std::string slave;
};
