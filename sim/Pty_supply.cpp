// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Pty_supply.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "sim/Pty_master.h"

namespace {

std::string errno_text()
{
    return std::strerror(errno);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

std::string format_trace(const trace_entry& e)
{
    char line[64];
    std::snprintf(line, sizeof line, e.from_host ? "%10.3f ms  Host: <0x%02X>" : "%10.3f ms  PSU : [0x%02X]", e.ms,
                  e.byte);
    return line;
}

pty_supply::pty_supply(supply_config cfg, pty_supply_options opt)
    : pty_supply(std::make_unique<simulated_supply>(std::move(cfg)), std::move(opt))
{
}

pty_supply::pty_supply(std::unique_ptr<simulated_peer> p, pty_supply_options opt)
    : peer(std::move(p)), model(dynamic_cast<simulated_supply*>(peer.get())), options(std::move(opt))
{
    if (!peer)
        throw std::invalid_argument("pty_supply needs a peer");
    try {
        pty_master pty = open_pty_master();
        master = pty.fd;
        slave = std::move(pty.slave_path);
        // Answers to a host that stopped reading are dropped, as on a real line, rather
        // than holding the server up.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

        slave_keep = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_keep < 0)
            throw std::runtime_error("cannot open " + slave + ": " + errno_text());
        // Raw before any host opens it: a fresh terminal would echo the host's bytes.
        termios t{};
        if (tcgetattr(slave_keep, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B9600);
            cfsetospeed(&t, B9600);
            tcsetattr(slave_keep, TCSANOW, &t);
        }

        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            throw std::runtime_error("cannot create an event descriptor: " + errno_text());

        if (!options.link.empty()) {
            if (symlink(slave.c_str(), options.link.c_str()) != 0)
                throw link_error("cannot create link " + options.link + ": " + errno_text());
            link_made = true;
        }
        server = std::thread([this] { run(); });
    } catch (...) {
        close_device();
        close_fd(wake);
        throw;
    }
}

pty_supply::~pty_supply()
{
    stop();
}

void pty_supply::stop()
{
    if (server.joinable()) {
        std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) {
            // An eventfd write fails only when its counter is full, and then it is
            // readable anyway.
        }
        server.join();
    }
    close_device();
    close_fd(wake);
}

void pty_supply::close_device()
{
    close_fd(master);
    close_fd(slave_keep);
    if (link_made) {
        // Only our own link: the path may have been taken over meanwhile.
        char target[256];
        ssize_t n = readlink(options.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slave)
            unlink(options.link.c_str());
        link_made = false;
    }
}

sim_time pty_supply::now_us() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

void pty_supply::run()
{
    start = std::chrono::steady_clock::now();
    // Ten bits a byte on an 8N1 line.
    byte_time = options.line_rate > 0 ? (10'000'000 + options.line_rate / 2) / options.line_rate : 0;
    for (;;) {
        const sim_time now = now_us();
        const turn t = feed_supply(now);
        if (!t.hung)
            write_due(now);
        pass_on_traces();
        if (t.hung) {
            hang_up();
            return;
        }
        if (!wait_for_line(next_wake(t.deadline)))
            return;
    }
}

sim_time pty_supply::on_line(sim_time ready, sim_time& line_free) const
{
    // A byte is on the far side once its last bit is.
    if (byte_time == 0)
        return ready;
    line_free = std::max(ready, line_free) + byte_time;
    return line_free;
}

pty_supply::turn pty_supply::feed_supply(sim_time now)
{
    std::lock_guard<std::mutex> lock(mutex);
    while (!incoming.empty() && incoming.front().at <= now) {
        const line_byte in = incoming.front();
        incoming.pop_front();
        peer->receive(in.byte, in.at);
        if (options.trace)
            traces.push_back({static_cast<double>(in.at) / 1000.0, true, in.byte});
    }
    for (const supply_answer& a : peer->take_answers(now))
        outgoing.push_back({a.byte, on_line(a.due, out_free)});
    return {peer->next_deadline(), peer->hung_up()};
}

void pty_supply::write_due(sim_time now)
{
    std::uint8_t buf[256];
    std::size_t n = 0;
    while (!outgoing.empty() && outgoing.front().at <= now && n < sizeof buf) {
        buf[n++] = outgoing.front().byte;
        outgoing.pop_front();
    }
    if (n == 0)
        return;
    const sim_time written = now_us();
    const ssize_t w = ::write(master, buf, n);
    if (options.trace)
        for (ssize_t i = 0; i < w; ++i)
            traces.push_back({static_cast<double>(written) / 1000.0, false, buf[i]});
}

void pty_supply::pass_on_traces()
{
    if (options.trace)
        for (const trace_entry& e : traces)
            options.trace(e);
    traces.clear();
}

void pty_supply::hang_up()
{
    close_device();
    hang_up_seen = true;
    if (options.on_hang_up)
        options.on_hang_up();
}

std::optional<sim_time> pty_supply::next_wake(std::optional<sim_time> supply_deadline) const
{
    std::optional<sim_time> wake_at = supply_deadline;
    for (const std::deque<line_byte>* q : {&incoming, &outgoing})
        if (!q->empty() && (!wake_at || q->front().at < *wake_at))
            wake_at = q->front().at;
    return wake_at;
}

bool pty_supply::wait_for_line(std::optional<sim_time> wake_at)
{
    // A host that writes far faster than the paced line carries is held back by the
    // terminal's own buffer once this much waits here, as by a real line.
    constexpr std::size_t incoming_cap = 4096;
    const short want = incoming.size() < incoming_cap ? POLLIN : 0;
    pollfd fds[2] = {{master, want, 0}, {wake, POLLIN, 0}};
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake_at) {
        const sim_time left = std::max<sim_time>(0, *wake_at - now_us());
        ts.tv_sec = static_cast<time_t>(left / 1'000'000);
        ts.tv_nsec = static_cast<long>((left % 1'000'000) * 1000);
        timeout = &ts;
    }
    if (ppoll(fds, 2, timeout, nullptr) < 0)
        return errno == EINTR;
    if (fds[1].revents)
        return false;
    if (fds[0].revents & POLLIN)
        take_incoming();
    else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
        // The server's own hold on the slave rules out a hang-up; anything else would
        // make poll spin, so the server ends.
        return false;
    return true;
}

void pty_supply::take_incoming()
{
    std::uint8_t buf[256];
    const ssize_t got = ::read(master, buf, sizeof buf);
    const sim_time t = now_us();
    for (ssize_t i = 0; i < got; ++i)
        incoming.push_back({buf[i], on_line(t, in_free)});
}
