// The serial COM port on POSIX: termios, non-blocking descriptors, every wait a poll
// with a deadline on the monotonic clock.

#include "port/Serial_line.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#endif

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

void note_arrival(ovax_com::arrival_times& when, int bytes)
{
    const auto t = clock_type::now();
    if (when.count == 0)
        when.first = t;
    else
        when.max_gap = std::max(when.max_gap, std::chrono::duration_cast<std::chrono::microseconds>(t - when.last));
    when.last = t;
    when.count += bytes;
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
    // holds for root too.
    int error = 0;
    if (!isatty(fd))
        error = ENOTTY;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        why = open_failure_from_errno(error);
        return nullptr;
    }
    set_up_line(fd);
    auto* d = new serial_line;
    d->fd = fd;
    d->cancel = cancel;
#ifdef __linux__
    d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
#endif
    return d;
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
                note_arrival(when, static_cast<int>(n));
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
