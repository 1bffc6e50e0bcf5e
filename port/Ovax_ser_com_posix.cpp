// SPDX-License-Identifier: GPL-3.0-or-later
// The serial COM port on POSIX: termios, non-blocking descriptors, every wait a poll
// with a deadline on the monotonic clock.

#include "port/Serial_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#endif

#include "port/Port_holder.h"

using port_timing::instant;
using port_timing::read_end;

struct serial_cancel {
    std::atomic<bool> set{false};
    // Linux: an eventfd that every wait also polls; written once, never read, so it
    // stays readable. Elsewhere waits see the flag at their deadline.
    int wake = -1;
};

struct serial_line {
    int fd = -1;
    const serial_cancel* cancel = nullptr;
    // Linux: a timer for the read deadlines. poll's own time-out may fire late by 0.1 %
    // of the wait (0.2 ms on a 210 ms read); an absolute timer does not.
    int timer = -1;
    // The guard that clears the exclusive flag once this process has ended, and the
    // write end of the pipe whose closing tells it so.
    pid_t guard = -1;
    int guard_pipe = -1;
    bool took_stale_lock = false;
};

namespace {

using clock_type = std::chrono::steady_clock;

instant now()
{
    return std::chrono::duration_cast<instant>(clock_type::now().time_since_epoch());
}

// Arms the device's timer for the deadline; false when there is none to arm.
bool arm_timer([[maybe_unused]] const serial_line& d, [[maybe_unused]] instant deadline)
{
#ifdef __linux__
    if (d.timer < 0)
        return false;
    // steady_clock is CLOCK_MONOTONIC: its instants arm the timer as they are.
    const auto us = deadline.count();
    itimerspec at{};
    at.it_value = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return timerfd_settime(d.timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
#else
    return false;
#endif
}

bool cancelled(const serial_line& d)
{
    return d.cancel && d.cancel->set.load();
}

// Waits until the device is ready for events or the deadline passes; returns poll's
// revents (0 on time-out, POLLERR when the port was cancelled).
short wait_for(const serial_line& d, short events, instant deadline)
{
    const bool by_timer = deadline > now() && arm_timer(d, deadline);
    const int wake = d.cancel ? d.cancel->wake : -1;
    for (;;) {
        if (cancelled(d))
            return POLLERR;
        const instant left = deadline - now();
        if (left <= instant::zero())
            return 0;
        // The device, the cancel wake-up, then the deadline timer (a negative fd is
        // skipped by poll).
        pollfd p[3] = {{d.fd, events, 0}, {wake, POLLIN, 0}, {d.timer, POLLIN, 0}};
        int r;
        if (by_timer) {
            r = poll(p, 3, -1);
        } else {
#ifdef __linux__
            timespec ts{static_cast<time_t>(left.count() / 1000000), static_cast<long>(left.count() % 1000000) * 1000};
            r = ppoll(p, 2, &ts, nullptr);
#else
            r = poll(p, 2, static_cast<int>((left.count() + 999) / 1000));
#endif
        }
        if (r > 0 && p[1].revents)
            return POLLERR;
        if (r > 0 && p[0].revents)
            return p[0].revents;
        if (r < 0 && errno != EINTR)
            return POLLERR;
        if (r > 0 && p[2].revents) {  // the timer fired
            std::uint64_t expirations = 0;
            if (::read(d.timer, &expirations, sizeof expirations) < 0) {
                // Nothing to do: the loop checks the clock itself.
            }
        }
    }
}

// Closes every descriptor but those in keep (ascending).
void close_all_but(const int (&keep)[3])
{
    unsigned from = 0;
    for (int k : keep) {
        const unsigned fd = static_cast<unsigned>(k);
#ifdef __linux__
        if (fd > from)
            close_range(from, fd - 1, 0);
#else
        for (unsigned f = from; f < fd; ++f)
            ::close(static_cast<int>(f));
#endif
        from = fd + 1;
    }
#ifdef __linux__
    close_range(from, UINT_MAX, 0);
#else
    for (unsigned f = from; f < 1024; ++f)
        ::close(static_cast<int>(f));
#endif
}

// The terminal's exclusive flag belongs to the device, not to a descriptor: it stays
// after its setter dies (killed, aborted, its terminal closed) for as long as anyone
// else keeps the device open, and locks every user without root out for good. A child
// in a session of its own (no terminal hang-up, no signal to our process group reaches
// it) holds a copy of the descriptor, waits for the end of a pipe whose only writer is
// this process, then clears the flag. Only system calls run in the child: this process
// may have other threads. Without a guard (fork failed) the port works as before.
void start_guard(serial_line& d)
{
    int quit[2], ready[2];
    if (pipe2(quit, O_CLOEXEC) != 0)
        return;
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ::close(quit[0]);
        ::close(quit[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
#ifdef __linux__
        prctl(PR_SET_NAME, port_guard_program);
#endif
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        int keep[3] = {d.fd, quit[0], ready[1]};
        std::sort(std::begin(keep), std::end(keep));
        close_all_but(keep);
        const char yes = 'r';
        if (::write(ready[1], &yes, 1) != 1) {
            // The parent sees the pipe end either way.
        }
        ::close(ready[1]);
        char c;
        while (::read(quit[0], &c, 1) < 0 && errno == EINTR) {
        }
        // The pipe ended without a word: this process is gone.
        ioctl(d.fd, TIOCNXCL);
        _exit(0);
    }
    ::close(quit[0]);
    ::close(ready[1]);
    if (pid > 0) {
        // Until the guard has closed its copies of every other descriptor, it would
        // keep this process's other lines and pipes open (a peer would miss a hang-up).
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        d.guard = pid;
        d.guard_pipe = quit[1];
    } else {
        ::close(quit[1]);
    }
    ::close(ready[0]);
}

void stop_guard(serial_line& d)
{
    if (d.guard <= 0)
        return;
    // Ended before it can clear anything: the flag is cleared below, by its setter.
    kill(d.guard, SIGKILL);
    while (waitpid(d.guard, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(d.guard_pipe);
    d.guard = -1;
    d.guard_pipe = -1;
}

// Whether the device at path, found exclusive at our open (only root gets that far past
// another's TIOCEXCL), is held by a live program: anyone but the line's other end with
// it open, or a process we cannot look into.
bool held_by_live_program(const std::string& path)
{
    const port_users users = find_port_users(path);
    return !users.complete || !users.users().empty() || users.own_descriptors > 1;
}

void set_up_line(int fd)
{
    // Every setting is written, whatever the line's state before; failures are ignored
    // (a pseudo-terminal, for one, has no modem lines).
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_iflag = IGNBRK;  // no parity checks, no XON/XOFF, no CR/NL mapping
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = CS8 | CREAD | CLOCAL;  // 8N1, receiver on, modem lines ignored
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(fd, TCSANOW, &t);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);

#ifdef __linux__
    // USB adapters hold received bytes for up to 16 ms unless asked not to, which would
    // eat most of the 20 ms between-bytes time-out.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
#endif
    // Bytes left over from before the open belong to nobody's exchange.
    tcflush(fd, TCIOFLUSH);
}

} // namespace

serial_cancel* new_serial_cancel()
{
    auto* c = new serial_cancel;
#ifdef __linux__
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
    return c;
}

void serial_cancel_set(serial_cancel& c)
{
    if (c.set.exchange(true))
        return;
    if (c.wake >= 0) {
        const std::uint64_t one = 1;
        if (::write(c.wake, &one, sizeof one) < 0) {
            // Only a full counter fails, and that is readable already.
        }
    }
}

bool serial_cancel_is_set(const serial_cancel& c)
{
    return c.set.load();
}

void serial_cancel_closer::operator()(serial_cancel* c) const
{
    if (c->wake >= 0)
        ::close(c->wake);
    delete c;
}

void serial_line_closer::operator()(serial_line* d) const
{
    stop_guard(*d);
    ioctl(d->fd, TIOCNXCL);
    // Don't retry close on EINTR: the descriptor is gone either way.
    ::close(d->fd);
    if (d->timer >= 0)
        ::close(d->timer);
    delete d;
}

std::string ovax_ser_com::device_path(const std::string& name) const
{
    for (std::size_t i = 0; i < port_names.size(); ++i)
        if (name == port_names[i])
            return folder + "/ttyS" + std::to_string(i);
    return name;
}

serial_line* open_serial_device(const std::string& path, open_failure& why, const serial_cancel* cancel)
{
    // Non-blocking, so that neither the open nor any later call waits on carrier or on
    // a peer that stopped reading; every wait is a poll with a deadline instead.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = open_failure_from_errno(errno);
        return nullptr;
    }
    // Exclusive use: TIOCEXCL keeps other openers out, but root passes it; the lock
    // holds for root too, and a flag already set tells root that someone else holds it.
    int error = 0;
    bool stale = false;
    if (!isatty(fd)) {
        error = ENOTTY;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    } else {
#ifdef TIOCGEXCL
        int exclusive = 0;
        if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
            if (held_by_live_program(path)) {
                // Closed without TIOCNXCL: the flag is its setter's, not ours.
                ::close(fd);
                why = {open_reason::held_by_another, EBUSY};
                return nullptr;
            }
            stale = true;
        }
#endif
        if (ioctl(fd, TIOCEXCL) != 0)
            error = errno;
    }
    if (error != 0) {
        ::close(fd);
        why = open_failure_from_errno(error);
        return nullptr;
    }
    set_up_line(fd);
    auto* d = new serial_line;
    d->fd = fd;
    d->cancel = cancel;
    d->took_stale_lock = stale;
#ifdef __linux__
    d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
#endif
    start_guard(*d);
    return d;
}

bool serial_took_stale_lock(const serial_line& d)
{
    return d.took_stale_lock;
}

std::intptr_t serial_native_handle(const serial_line& d)
{
    return d.fd;
}

bool serial_line_gone(serial_line& d)
{
    // Hang-up and error are reported whatever events are asked for; zero waits.
    pollfd p{d.fd, 0, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool serial_write_all(serial_line& d, const std::uint8_t* data, std::size_t size)
{
    // At 9600 baud a byte takes about 1.04 ms; a device that takes far longer than its
    // line needs to accept the bytes counts as failed rather than hanging the caller.
    const instant deadline = now() + std::chrono::milliseconds(1000 + 2 * static_cast<long>(size));
    std::size_t done = 0;
    if (cancelled(d))
        return false;
    while (done < size) {
        ssize_t n = ::write(d.fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        short ev = wait_for(d, POLLOUT, deadline);
        if (ev == 0 || (ev & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

bool serial_read_keeps_starts()
{
    return true;
}

read_end serial_read(serial_line& d, int count, vbyte& got, ovax_com::arrival_times& when,
                     std::optional<read_start> start)
{
    got.clear();
    when = {};
    if (count <= 0)
        return read_end::complete;
    port_timing::read_deadline deadline =
        start ? port_timing::read_deadline(now(), count,
                                           std::chrono::duration_cast<instant>(start->quiet_from.time_since_epoch()),
                                           start->quiet)
              : port_timing::read_deadline(now(), count);
    // Grows with what arrives: a large count reserves nothing up front.
    std::uint8_t buf[256];
    while (got.size() < static_cast<std::size_t>(count)) {
        short ev = wait_for(d, POLLIN, deadline.end());
        if (ev == 0)
            return read_end::deadline;
        if (ev & POLLIN) {
            std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(count) - got.size());
            ssize_t n = ::read(d.fd, buf, want);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                when.note(static_cast<int>(n));
                deadline.arrived(now());
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
        }
        // Hung up (POLLHUP, EIO, or end of file on a tty), gone (ENXIO, ENODEV) or
        // failed: the line cannot carry a reply. End at once with what arrived; this is
        // not silence, and a recovery must not take it as such.
        return read_end::failed;
    }
    return read_end::complete;
}

vbyte serial_read_waiting(serial_line& d)
{
    vbyte got;
    int waiting = 0;
    if (ioctl(d.fd, FIONREAD, &waiting) != 0 || waiting <= 0)
        return got;
    got.resize(static_cast<std::size_t>(waiting));
    std::size_t have = 0;
    while (have < got.size()) {
        ssize_t n = ::read(d.fd, got.data() + have, got.size() - have);
        if (n > 0)
            have += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    got.resize(have);
    return got;
}
