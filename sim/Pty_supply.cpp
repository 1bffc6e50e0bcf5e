#include "sim/Pty_supply.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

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

struct timed_byte {
    std::uint8_t byte;
    sim_time at;
};

} // namespace

std::string format_trace(const trace_entry& e)
{
    char line[64];
    std::snprintf(line, sizeof line, e.from_host ? "%10.3f ms  Host: <0x%02X>" : "%10.3f ms  PSU : [0x%02X]", e.ms,
                  e.byte);
    return line;
}

pty_supply::pty_supply(supply_config cfg, pty_supply_options opt) : supply(std::move(cfg)), options(std::move(opt))
{
    try {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            throw std::runtime_error("cannot create a pseudo-terminal: " + errno_text());
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            throw std::runtime_error("cannot set up the pseudo-terminal: " + errno_text());
        slave = name;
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

void pty_supply::run()
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto now_us = [start] {
        return std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
    };
    // Ten bits a byte on an 8N1 line.
    const sim_time byte_time = options.line_rate > 0 ? (10'000'000 + options.line_rate / 2) / options.line_rate : 0;

    std::deque<timed_byte> incoming;  // read, but still on the line
    std::deque<timed_byte> outgoing;  // answered, waiting for their time on the line
    sim_time in_free = 0;
    sim_time out_free = 0;
    std::vector<trace_entry> traces;

    for (;;) {
        sim_time now = now_us();
        std::optional<sim_time> supply_deadline;
        bool hung = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!incoming.empty() && incoming.front().at <= now) {
                supply.receive(incoming.front().byte, incoming.front().at);
                if (options.trace)
                    traces.push_back({static_cast<double>(incoming.front().at) / 1000.0, true, incoming.front().byte});
                incoming.pop_front();
            }
            for (const supply_answer& a : supply.take_answers(now)) {
                // An answer is on the host's side once its last bit is.
                sim_time at = byte_time ? std::max(a.due, out_free) + byte_time : a.due;
                out_free = at;
                outgoing.push_back({a.byte, at});
            }
            supply_deadline = supply.next_deadline();
            hung = supply.hung_up();
        }

        std::uint8_t buf[256];
        std::size_t n = 0;
        while (!outgoing.empty() && outgoing.front().at <= now && n < sizeof buf) {
            buf[n++] = outgoing.front().byte;
            outgoing.pop_front();
        }
        if (n > 0 && !hung) {
            sim_time written = now_us();
            ssize_t w = ::write(master, buf, n);
            for (std::size_t i = 0; w > 0 && i < static_cast<std::size_t>(w); ++i)
                if (options.trace)
                    traces.push_back({static_cast<double>(written) / 1000.0, false, buf[i]});
        }
        if (options.trace) {
            for (const trace_entry& e : traces)
                options.trace(e);
            traces.clear();
        }
        if (hung) {
            close_device();
            hang_up_seen = true;
            if (options.on_hang_up)
                options.on_hang_up();
            return;
        }

        std::optional<sim_time> deadline = supply_deadline;
        auto earlier = [&deadline](sim_time t) {
            if (!deadline || t < *deadline)
                deadline = t;
        };
        if (!incoming.empty())
            earlier(incoming.front().at);
        if (!outgoing.empty())
            earlier(outgoing.front().at);

        // A host that writes far faster than the paced line carries is held back by the
        // terminal's own buffer once this much waits here, as by a real line.
        constexpr std::size_t incoming_cap = 4096;
        const short want = incoming.size() < incoming_cap ? POLLIN : 0;
        pollfd fds[2] = {{master, want, 0}, {wake, POLLIN, 0}};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            sim_time left = std::max<sim_time>(0, *deadline - now_us());
            ts.tv_sec = static_cast<time_t>(left / 1'000'000);
            ts.tv_nsec = static_cast<long>((left % 1'000'000) * 1000);
            timeout = &ts;
        }
        int r = ppoll(fds, 2, timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            ssize_t got = ::read(master, buf, sizeof buf);
            sim_time t = now_us();
            for (ssize_t i = 0; i < got; ++i) {
                sim_time at = t;
                if (byte_time) {
                    in_free = std::max(t, in_free) + byte_time;
                    at = in_free;
                }
                incoming.push_back({buf[i], at});
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The server's own hold on the slave rules out a hang-up; anything else
            // would make poll spin, so the server ends.
            return;
        }
    }
}
