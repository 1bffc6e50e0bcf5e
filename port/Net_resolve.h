// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Name lookup with a bound, for the platform files (Net_socket_posix.cpp,
// Net_socket_win32.cpp), which include their own getaddrinfo first. Private to the port
// layer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "port/Port_timing.h"

// Looks host up on a thread of its own and waits for it until give_up (on the clock of
// net_now()): a resolver that hangs must not hang the caller. A lookup given up on ends
// by itself later and frees what it found. Returns getaddrinfo's result, with list set;
// timed_out when the wait ran out (list then null).
inline int resolve_within(const std::string& host, const std::string& port, const addrinfo& hints,
                          port_timing::instant give_up, addrinfo*& list, bool& timed_out)
{
    struct lookup {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        int rc = 0;
        addrinfo* found = nullptr;
    };
    list = nullptr;
    timed_out = false;
    auto l = std::make_shared<lookup>();
    try {
        std::thread([l, host, port, hints] {
            addrinfo* got = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &got);
            const std::lock_guard<std::mutex> g(l->m);
            if (l->abandoned) {
                if (got)
                    ::freeaddrinfo(got);
                return;
            }
            l->rc = rc;
            l->found = got;
            l->done = true;
            l->cv.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: look up here, unbounded, rather than not at all.
        return ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    }
    std::unique_lock<std::mutex> g(l->m);
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(give_up));
    if (!l->cv.wait_until(g, deadline, [&l] { return l->done; })) {
        l->abandoned = true;
        timed_out = true;
        return 0;
    }
    list = l->found;
    return l->rc;
}
