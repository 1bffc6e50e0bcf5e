// SPDX-License-Identifier: GPL-3.0-or-later
// The spy on POSIX: a pseudo-terminal for the client, poll on both sides, termios
// followed from the client's side onto the real port.

#include "spy/Link_spy.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "port/Port_holder.h"
#include "port/Port_open.h"
#include "port/Port_status_text.h"
#include "trace/Stream_decoder.h"

namespace {

std::string errno_text(int e = errno)
{
    return std::strerror(e);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Wall-clock microseconds that never go backwards: the wall clock at the start, then
// the monotonic clock's progress.
class spy_clock {
public:
    std::int64_t now() const
    {
        using namespace std::chrono;
        return wall0 + duration_cast<microseconds>(steady_clock::now() - steady0).count();
    }

private:
    std::chrono::steady_clock::time_point steady0 = std::chrono::steady_clock::now();
    std::int64_t wall0 =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
};

struct speed_entry {
    speed_t code;
    unsigned baud;
};
constexpr speed_entry speeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

unsigned baud_of(speed_t s)
{
    for (const auto& e : speeds)
        if (e.code == s)
            return e.baud;
    return 0;
}

// What of the client's settings the real port follows, and what it cannot.
struct line_shape {
    speed_t speed = B9600;
    tcflag_t size = CS8;
    bool parity = false;
    bool odd = false;
    bool two_stop = false;
    bool rts_cts = false;
    bool xon_xoff = false;

    bool operator==(const line_shape&) const = default;

    static line_shape of(const termios& t)
    {
        line_shape s;
        s.speed = cfgetospeed(&t);
        s.size = t.c_cflag & CSIZE;
        s.parity = (t.c_cflag & PARENB) != 0;
        s.odd = (t.c_cflag & PARODD) != 0;
        s.two_stop = (t.c_cflag & CSTOPB) != 0;
        s.rts_cts = (t.c_cflag & CRTSCTS) != 0;
        s.xon_xoff = (t.c_iflag & (IXON | IXOFF)) != 0;
        return s;
    }
    bool same_line(const line_shape& o) const
    {
        return speed == o.speed && size == o.size && parity == o.parity && (!parity || odd == o.odd) &&
               two_stop == o.two_stop;
    }
    // "19200 8N1"
    std::string text() const
    {
        const unsigned b = baud_of(speed);
        const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
        std::string s = (b ? std::to_string(b) : std::string("unknown speed")) + " " + std::to_string(bits);
        s += parity ? (odd ? 'O' : 'E') : 'N';
        s += two_stop ? '2' : '1';
        return s;
    }
    void apply_to(termios& t) const
    {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | size | (parity ? PARENB : 0) |
                    (parity && odd ? PARODD : 0) | (two_stop ? CSTOPB : 0);
    }
};

int native_fd(ovax_com& p)
{
    auto* s = dynamic_cast<ovax_ser_com*>(&p);
    return s ? static_cast<int>(s->native_handle()) : -1;
}

std::string device_of(ovax_com& p, const std::string& name)
{
    auto* s = dynamic_cast<ovax_ser_com*>(&p);
    return s ? s->device_path(name) : name;
}

// A side without a descriptor to wait on (a kind of port other than the serial one):
// a thread of its own reads it through the port's interface and wakes the spy's loop.
class port_reader {
public:
    explicit port_reader(ovax_com& p) : port(p)
    {
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            throw spy_error(spy_error::cause::other, "cannot create an event descriptor: " + errno_text());
        worker = std::thread([this] { run(); });
    }
    ~port_reader()
    {
        stopping = true;
        worker.join();
        close_fd(wake);
    }
    port_reader(const port_reader&) = delete;
    port_reader& operator=(const port_reader&) = delete;

    // Readable when bytes have come, or the port has gone.
    int fd() const { return wake; }
    vbyte take()
    {
        std::uint64_t n = 0;
        if (::read(wake, &n, sizeof n) < 0) {
            // Nothing signalled since the last take: what is kept is still handed on.
        }
        std::lock_guard g(m);
        return std::exchange(got, {});
    }
    bool gone() const { return vanished.load(); }

private:
    void run()
    {
        while (!stopping) {
            // One byte waits at most the port's 30 ms read time-out, so a stop is seen.
            vbyte b = port.read(1);
            if (b.empty()) {
                if (port.line_gone() || !port.is_opened()) {
                    vanished = true;
                    signal();
                    return;
                }
                continue;
            }
            vbyte more = port.read_waiting();
            b.insert(b.end(), more.begin(), more.end());
            {
                std::lock_guard g(m);
                got.insert(got.end(), b.begin(), b.end());
            }
            signal();
        }
    }
    void signal()
    {
        std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0) {
            // Only a full counter refuses, and then it is readable anyway.
        }
    }

    ovax_com& port;
    int wake = -1;
    std::mutex m;
    vbyte got;
    std::atomic<bool> stopping{false};
    std::atomic<bool> vanished{false};
    std::thread worker;
};

// Opens one side through the factory; spy_error naming the port and why otherwise.
// fd: the descriptor to wait on, or -1 for a kind of port that has none (reader then
// reads it on a thread of its own).
std::unique_ptr<ovax_com> open_side(const port_factory& make, const std::string& name, int& fd,
                                    std::unique_ptr<port_reader>& reader)
{
    // Unset: the kind of port the name asks for, a serial device or a network port.
    std::unique_ptr<ovax_com> p = make ? make() : make_port_for(name);
    if (!p->open(name)) {
        std::optional<port_holder> holder;
        if (p->open_error().reason == open_reason::held_by_another)
            holder = find_port_holder(device_of(*p, name));
        throw spy_error(spy_error::cause::port, open_failure_text(name, p->open_error(), holder));
    }
    fd = native_fd(*p);
    if (fd < 0) {
        reader = std::make_unique<port_reader>(*p);
        fd = reader->fd();
    }
    return p;
}

bool is_link_to(const std::string& link, const std::string& target)
{
    std::error_code ec;
    const auto t = std::filesystem::read_symlink(link, ec);
    return !ec && t.string() == target;
}

class spy_impl : public link_spy {
public:
    spy_impl(spy_callbacks callbacks, bool passing)
        : cb(std::move(callbacks)), pass(passing), decoder([this](exchange_record r) {
              if (cb.record)
                  cb.record(std::move(r));
          })
    {}
    ~spy_impl() override { stop(); }

    void start_pass_through(const pass_through_options& o)
    {
        supply_name = o.real_port;
        link = o.link;
        try {
            supply = open_side(o.make_port, o.real_port, supply_fd, supply_reader);
            latency = usb_latency_timer_ms(device_of(*supply, o.real_port));
            make_pty();
            make_link(o.force);
            start_thread();
        } catch (...) {
            release();
            throw;
        }
    }

    void start_tap(const tap_options& o)
    {
        supply_name = o.supply_side;
        host_name = o.host_side;
        try {
            host = open_side(o.make_port, o.host_side, host_fd, host_reader);
            supply = open_side(o.make_port, o.supply_side, supply_fd, supply_reader);
            latency = usb_latency_timer_ms(device_of(*supply, o.supply_side));
            start_thread();
        } catch (...) {
            release();
            throw;
        }
    }

    void stop() override
    {
        std::lock_guard lock(stop_mutex);
        if (worker.joinable()) {
            std::uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) {
                // Only a full counter refuses, and then it is readable anyway.
            }
            worker.join();
        }
        release();
    }
    bool running() const override { return alive.load(); }
    std::string mode() const override { return pass ? "pass-through" : "tap"; }
    std::string supply_side() const override { return supply_name; }
    std::string host_side() const override { return pass ? link : host_name; }
    std::string client_device() const override { return pass ? slave : std::string(); }
    int latency_timer_ms() const override { return latency; }

private:
    void make_pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            throw spy_error(spy_error::cause::other, "cannot create a pseudo-terminal: " + errno_text());
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            throw spy_error(spy_error::cause::other, "cannot set up the pseudo-terminal: " + errno_text());
        slave = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // Held open by the spy, so that a client that closes the link and opens it again
        // finds the same terminal, and the spy sees no hang-up meanwhile.
        slave_keep = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_keep < 0)
            throw spy_error(spy_error::cause::other, "cannot open " + slave + ": " + errno_text());
        termios t{};
        if (tcgetattr(slave_keep, &t) == 0) {
            // Raw at the engine's 9600 8N1 until the client says otherwise: a fresh
            // terminal would echo and translate the client's bytes.
            cfmakeraw(&t);
            cfsetispeed(&t, B9600);
            cfsetospeed(&t, B9600);
            tcsetattr(slave_keep, TCSANOW, &t);
            client = line_shape::of(t);
        }
    }

    void make_link(bool force)
    {
        if (link.empty())
            return;
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) {
            const bool symlink_there = S_ISLNK(st.st_mode);
            struct stat target {};
            // A link whose device has gone is one an earlier spy left behind.
            const bool dangling = symlink_there && ::stat(link.c_str(), &target) != 0;
            if (!symlink_there)
                throw spy_error(spy_error::cause::link, link + " exists and is not a symbolic link; it is left alone");
            if (!dangling && !force)
                throw spy_error(spy_error::cause::link,
                                link + " exists and is not a link of this spy; give --force to replace it");
        }
        // Made beside it and renamed over it, so that the name never points nowhere.
        const std::string part = link + ".spy-" + std::to_string(getpid());
        ::unlink(part.c_str());
        if (symlink(slave.c_str(), part.c_str()) != 0)
            throw spy_error(spy_error::cause::link, "cannot create link " + link + ": " + errno_text());
        if (rename(part.c_str(), link.c_str()) != 0) {
            const int e = errno;
            ::unlink(part.c_str());
            throw spy_error(spy_error::cause::link, "cannot create link " + link + ": " + errno_text(e));
        }
        link_made = true;
    }

    void start_thread()
    {
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            throw spy_error(spy_error::cause::other, "cannot create an event descriptor: " + errno_text());
        alive = true;
        worker = std::thread([this] { run(); });
    }

    void release()
    {
        remove_link();
        close_fd(master);
        close_fd(slave_keep);
        close_fd(wake);
        // The readers go before their ports.
        supply_reader.reset();
        host_reader.reset();
        if (supply)
            supply->close();
        if (host)
            host->close();
        supply.reset();
        host.reset();
        supply_fd = host_fd = -1;
    }

    void remove_link()
    {
        // Only our own link: the name may have been taken over meanwhile.
        if (link_made && is_link_to(link, slave))
            ::unlink(link.c_str());
        link_made = false;
    }

    void event(spy_event_kind k, std::string text)
    {
        if (cb.event)
            cb.event(spy_event{k, clock.now(), std::move(text)});
    }

    // The client's settings, looked at on every chunk and every wake-up: the master is
    // not told when they change.
    void follow_client()
    {
        termios t{};
        if (master < 0 || tcgetattr(master, &t) != 0)
            return;
        const line_shape now = line_shape::of(t);
        if (now == client)
            return;
        const line_shape before = client;
        client = now;
        if (!now.same_line(before)) {
            termios r{};
            bool applied = !supply_reader && tcgetattr(supply_fd, &r) == 0;
            if (applied) {
                now.apply_to(r);
                applied = tcsetattr(supply_fd, TCSANOW, &r) == 0;
            }
            event(spy_event_kind::line_settings,
                  "client set " + now.text() +
                      (applied         ? ", followed on " + supply_name
                       : supply_reader ? ", which " + supply_name + "'s kind of port does not follow"
                                       : ", which " + supply_name + " refused: " + errno_text()));
        }
        if (now.rts_cts && !before.rts_cts)
            event(spy_event_kind::not_passed, "client asked for RTS/CTS flow control, which does not pass");
        if (now.xon_xoff && !before.xon_xoff)
            event(spy_event_kind::not_passed, "client asked for XON/XOFF flow control, which does not pass");
    }

    // Bytes for the client; a client that stops reading loses them, as on a real line,
    // rather than holding up the other direction.
    void to_client(const vbyte& bytes)
    {
        std::size_t done = 0;
        int waits = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && waits++ < 10) {
                pollfd p{master, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            event(spy_event_kind::not_passed,
                  std::to_string(bytes.size() - done) + " bytes for the client were dropped: it does not read them");
            return;
        }
    }

    vbyte take(int fd)
    {
        vbyte got;
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                if (static_cast<std::size_t>(n) < sizeof buf)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        return got;
    }

    void gone(const std::string& port) { event(spy_event_kind::device_gone, device_gone_text(port)); }

    void run()
    {
        const int host_in = pass ? master : host_fd;
        // A pseudo-terminal carries bytes and line settings only: the client's modem
        // lines and breaks never reach the spy, so it says so once rather than not at all.
        if (pass)
            event(spy_event_kind::notice, "modem lines (DTR, RTS) and breaks do not pass the link");
        bool running_on = true;
        while (running_on) {
            int timeout_ms = 50;
            if (auto d = decoder.deadline()) {
                const std::int64_t left = (*d - clock.now() + 999) / 1000;
                timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 50));
            }
            pollfd p[3] = {{supply_fd, POLLIN, 0}, {host_in, POLLIN, 0}, {wake, POLLIN, 0}};
            const int r = poll(p, 3, timeout_ms);
            if (r < 0 && errno != EINTR) {
                event(spy_event_kind::error, std::string("waiting for the ports failed: ") + errno_text());
                break;
            }
            if (r > 0 && p[2].revents)
                break;
            if (pass)
                follow_client();
            // The supply's bytes first: they can only answer bytes already passed on.
            // A tap hears both as they come, and there the host's came first.
            const int order[2] = {pass ? 0 : 1, pass ? 1 : 0};
            for (int side : order) {
                if (r <= 0 || !p[side].revents)
                    continue;
                const bool from_supply = side == 0;
                const int fd = from_supply ? supply_fd : host_in;
                port_reader* reader = from_supply ? supply_reader.get() : (pass ? nullptr : host_reader.get());
                vbyte got = reader ? reader->take() : (p[side].revents & POLLIN) ? take(fd) : vbyte{};
                const std::int64_t t = clock.now();
                if (got.empty()) {
                    if ((reader && reader->gone()) || (!reader && (p[side].revents & (POLLHUP | POLLERR | POLLNVAL)))) {
                        gone(from_supply ? supply_name : (pass ? slave : host_name));
                        running_on = false;
                        break;
                    }
                    continue;
                }
                if (pass && from_supply) {
                    to_client(got);
                } else if (pass) {
                    try {
                        supply->write(got);
                    } catch (const ovax_com_except&) {
                        decoder.feed(stream_side::host, t, got);
                        gone(supply_name);
                        running_on = false;
                        break;
                    }
                }
                decoder.feed(from_supply ? stream_side::supply : stream_side::host, t, got);
            }
            decoder.idle(clock.now());
        }
        decoder.finish();
        if (pass && running_on == false) {
            // The client's side ends with a hang-up, as the device's did.
            remove_link();
            close_fd(master);
        }
        alive = false;
    }

    spy_callbacks cb;
    bool pass;
    spy_clock clock;
    stream_decoder decoder;
    std::unique_ptr<ovax_com> supply, host;
    std::unique_ptr<port_reader> supply_reader, host_reader;
    int supply_fd = -1, host_fd = -1;
    std::string supply_name, host_name;
    int latency = -1;
    int master = -1, slave_keep = -1;
    std::string slave, link;
    bool link_made = false;
    line_shape client;
    int wake = -1;
    std::thread worker;
    std::atomic<bool> alive{false};
    std::mutex stop_mutex;
};

}  // namespace

std::unique_ptr<link_spy> link_spy::pass_through(const pass_through_options& o, spy_callbacks cb)
{
    if (o.real_port.empty())
        throw spy_error(spy_error::cause::port, "no real port given");
    if (o.link.empty())
        throw spy_error(spy_error::cause::link, "no link name given");
    auto s = std::make_unique<spy_impl>(std::move(cb), true);
    s->start_pass_through(o);
    return s;
}

std::unique_ptr<link_spy> link_spy::tap(const tap_options& o, spy_callbacks cb)
{
    if (o.host_side.empty() || o.supply_side.empty())
        throw spy_error(spy_error::cause::port, "a tap needs two ports: the host's side and the supply's");
    auto s = std::make_unique<spy_impl>(std::move(cb), false);
    s->start_tap(o);
    return s;
}

int usb_latency_timer_ms(const std::string& device_path, const std::string& sys_root)
{
    std::error_code ec;
    const auto real = std::filesystem::canonical(device_path, ec);
    if (ec)
        return -1;
    const std::string name = real.filename().string();
    for (const std::string& p : {sys_root + "/class/tty/" + name + "/device/latency_timer",
                                 sys_root + "/bus/usb-serial/devices/" + name + "/latency_timer"}) {
        std::ifstream in(p);
        int ms = -1;
        if (in >> ms && ms >= 0 && ms <= 255)
            return ms;
    }
    return -1;
}
