#include "port/Ovax_ser_com.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include "port/Ovax_com_except.h"

namespace {

std::string& folder_setting()
{
    static std::string folder = "/dev";
    return folder;
}

using clock_type = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline passes; returns poll's revents
// (0 on time-out). The read time-outs are exact, so the deadline is kept by timer (an
// absolute one, when there is a timer) rather than by poll's own, coarser time-out.
short wait_for(int fd, short events, clock_type::time_point deadline, int timer)
{
    if (timer >= 0) {
        // steady_clock is CLOCK_MONOTONIC: its time points arm the timer as they are.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        itimerspec at{};
        at.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (deadline <= clock_type::now() || timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
            timer = -1;  // already due, or no timer: poll's own time-out
    }
    for (;;) {
        auto left = deadline - clock_type::now();
        if (left <= clock_type::duration::zero())
            return 0;
        pollfd p[2] = {{fd, events, 0}, {timer, POLLIN, 0}};
        int r;
        if (timer >= 0) {
            r = ppoll(p, 2, nullptr, nullptr);
        } else {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            r = ppoll(p, 1, &ts, nullptr);
        }
        if (r > 0 && p[0].revents)
            return p[0].revents;
        if (r < 0 && errno != EINTR)
            return POLLERR;
        if (r > 0) {  // the timer fired
            std::uint64_t expirations = 0;
            if (::read(timer, &expirations, sizeof expirations) < 0) {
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

    // USB adapters hold received bytes for up to 16 ms unless asked not to, which would
    // eat most of the 20 ms between-bytes time-out.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
    // Bytes left over from before the open belong to nobody's exchange.
    tcflush(fd, TCIOFLUSH);
}

} // namespace

void ovax_ser_com::set_device_folder(std::string folder)
{
    folder_setting() = std::move(folder);
}

const std::string& ovax_ser_com::device_folder()
{
    return folder_setting();
}

std::string ovax_ser_com::device_path(const std::string& name)
{
    for (std::size_t i = 0; i < port_names.size(); ++i)
        if (name == port_names[i])
            return device_folder() + "/ttyS" + std::to_string(i);
    return name;
}

bool ovax_ser_com::open(std::string name)
{
    close();
    handle = -1;
    if (name.empty())
        return false;

    // Non-blocking, so that neither the open nor any later call waits on carrier or on
    // a peer that stopped reading; every wait is a poll with a deadline instead.
    int fd = ::open(device_path(name).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Exclusive use: TIOCEXCL keeps other openers out, but root passes it; the lock
    // holds for root too.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return false;
    }
    set_up_line(fd);
    handle = fd;
    deadline_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    opened = true;
    return true;
}

void ovax_ser_com::close()
{
    if (!opened)
        return;
    ioctl(fd(), TIOCNXCL);
    // Don't retry close on EINTR: the descriptor is gone either way.
    ::close(fd());
    if (deadline_timer >= 0)
        ::close(deadline_timer);
    deadline_timer = -1;
    opened = false;
}

bool ovax_ser_com::write_all(const std::uint8_t* data, std::size_t size)
{
    // At 9600 baud a byte takes about 1.04 ms; a device that takes far longer than its
    // line needs to accept the bytes counts as failed rather than hanging the caller.
    auto deadline = clock_type::now() + std::chrono::milliseconds(1000 + 2 * static_cast<long>(size));
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd(), data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        short ev = wait_for(fd(), POLLOUT, deadline, deadline_timer);
        if (ev == 0 || (ev & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

bool ovax_ser_com::read_timed(int count, vbyte& got)
{
    got.clear();
    if (count <= 0)
        return true;
    got.reserve(static_cast<std::size_t>(count));
    auto start = clock_type::now();
    auto total = start + std::chrono::milliseconds(total_per_byte_ms * static_cast<long>(count) + total_constant_ms);
    auto interval = clock_type::time_point::max();  // runs only once a byte has arrived
    std::uint8_t buf[256];
    while (got.size() < static_cast<std::size_t>(count)) {
        short ev = wait_for(fd(), POLLIN, std::min(total, interval), deadline_timer);
        if (ev == 0)
            break;
        if (ev & POLLIN) {
            std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(count) - got.size());
            ssize_t n = ::read(fd(), buf, want);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                interval = clock_type::now() + std::chrono::milliseconds(interval_ms);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
        }
        // Hung up, failed or gone: end the read with what it has, at once. A line that
        // is gone reads as silence, so a recovery ends rather than spinning.
        break;
    }
    return true;
}
