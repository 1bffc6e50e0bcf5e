// SPDX-License-Identifier: GPL-3.0-or-later
// The spy library between real pseudo-terminals: the "real port" is the slave of a
// pseudo-terminal pair whose master the test plays as the supply, the client opens the
// spy's link as any program would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "port/Ovax_ser_com.h"
#include "spy/Link_spy.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the spy hands on, gathered for the test's thread.
struct spy_log {
    // Guards records and events, which the callbacks fill while the test's thread waits. has_event
    // takes no lock itself: it is called from predicates given to wait_for, which holds the mutex
    // around them.
    std::mutex m;
    std::condition_variable changed;
    std::vector<exchange_record> records;
    std::vector<spy_event> events;

    // Both functions keep a pointer to this log, so it must outlive the spy that calls them. The
    // tests see to that by making the log before the spy.
    spy_callbacks callbacks()
    {
        return {[this](exchange_record r) {
                    std::lock_guard g(m);
                    records.push_back(std::move(r));
                    changed.notify_all();
                },
                [this](const spy_event& e) {
                    std::lock_guard g(m);
                    events.push_back(e);
                    changed.notify_all();
                }};
    }
    // Waits (bounded) until pred holds over the log.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock g(m);
        // The mutex is let go while waiting, so the callbacks can add to the log, and is held
        // again whenever pred runs; pred must therefore not lock it. False means the limit passed
        // with pred still not true.
        return changed.wait_for(g, limit, [&] { return pred(*this); });
    }
    bool has_event(spy_event_kind k, const std::string& part)
    {
        for (const spy_event& e : events)
            if (e.kind == k && e.text.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// The client program's end: the link opened raw, as a serial port.
class client_end {
public:
    explicit client_end(const std::string& path, speed_t speed = B9600)
    {
        // O_NOCTTY keeps the link from becoming the test's controlling terminal. With O_NONBLOCK a
        // full or empty line gives EAGAIN instead of blocking, which write_all and read_count
        // answer with poll.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        set_speed(speed);
    }
    ~client_end()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void set_speed(speed_t speed)
    {
        termios t{};
        tcgetattr(fd, &t);
        // Without raw mode the terminal would echo, gather lines, translate line ends and take
        // bytes such as 0x03 as control characters, so binary data would not pass unchanged. The
        // settings are read first so that whatever raw mode and the speed do not cover stays as it
        // was.
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
    }
    int fd = -1;
};

// Writes all of data to fd (non-blocking or not), waiting when it is full.
void write_all(int fd, const vbyte& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of what it is given, so done moves on by what was accepted
        // and the next round goes on from there. The loop ends only when all is written or an
        // error comes, so data larger than the terminal's buffers needs somebody reading at the
        // far end.
        const ssize_t n = ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, 4096));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            throw std::runtime_error("write failed");
        }
    }
}

// Reads from fd until count bytes came or nothing came for `quiet`.
vbyte read_count(int fd, std::size_t count, std::chrono::milliseconds quiet = 3s)
{
    vbyte got;
    std::uint8_t buf[8192];
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // The quiet time starts anew with each wait, so it limits a gap and not the whole read. A
        // short result means silence, an end of file or an error, and with a count of 1 an empty
        // result shows that nothing came in that time.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        // A read takes whatever is there up to the buffer's size, so the result can be longer than
        // count; surplus bytes then show up when the caller compares.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (!(n < 0 && (errno == EAGAIN || errno == EINTR)))
            break;
    }
    return got;
}

vbyte random_bytes(std::size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, and different seeds for the two directions
    // let a mix-up between them show.
    std::mt19937 gen(seed);
    vbyte v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

speed_t speed_of_slave(const pty_pair& real)
{
    termios t{};
    tcgetattr(real.master_fd(), &t);  // a master reports its slave's settings
    return cfgetospeed(&t);
}

class link_spy_test : public testing::Test {
protected:
    std::unique_ptr<link_spy> start(bool force = false)
    {
        // A null last field gives the spy no port of the test's making; a function there supplies
        // one, as the interface-only test does. A refusal comes out as a thrown spy_error, not as
        // a null pointer.
        return link_spy::pass_through({real.slave_path(), link.string(), force, nullptr}, log.callbacks());
    }
    temp_dir dir;
    // Initialised from dir, so it has to stay declared after it. Nothing is created at this path
    // until a spy, or a test, makes it.
    std::filesystem::path link = dir.path / "link";
    pty_pair real;
    spy_log log;
};

TEST_F(link_spy_test, passes_a_million_random_bytes_each_way_unchanged_and_adds_none)
{
    auto spy = start();
    client_end client(link.string());
    const std::size_t n = 1'000'000;
    const vbyte up = random_bytes(n, 1), down = random_bytes(n, 2);
    vbyte at_supply, at_client;
    // Both readers run before either side writes: a million bytes are far more than a
    // pseudo-terminal holds, and the writers would otherwise wait for room. Each reader fills a
    // vector of its own, which is looked at only after the join.
    std::thread supply_reader([&] { at_supply = read_count(real.master_fd(), n); });
    std::thread client_reader([&] { at_client = read_count(client.fd, n); });
    std::thread supply_writer([&] { write_all(real.master_fd(), down); });
    write_all(client.fd, up);
    supply_writer.join();
    supply_reader.join();
    client_reader.join();
    EXPECT_TRUE(at_supply == up) << at_supply.size() << " bytes reached the supply";
    EXPECT_TRUE(at_client == down) << at_client.size() << " bytes reached the client";
    // Nothing more comes after them: the spy sends nothing of its own.
    EXPECT_TRUE(read_count(real.master_fd(), 1, 300ms).empty());
    EXPECT_TRUE(read_count(client.fd, 1, 300ms).empty());
    // The spy is stopped before the records are summed, as the loop reads them without the mutex.
    spy->stop();
    std::size_t decoded = 0;
    for (const exchange_record& r : log.records)
        decoded += r.bytes.first.size() + r.bytes.second.size() + r.bytes.third.size();
    // Sent, answered and later bytes of all records together must make 1,000,000 for each
    // direction, 2,000,000 in all; a lost byte lowers the sum and one recorded twice raises it.
    EXPECT_EQ(decoded, 2 * n) << "every byte in exactly one record";
}

TEST_F(link_spy_test, follows_the_clients_line_settings_and_reports_them)
{
    auto spy = start();
    client_end client(link.string(), B19200);
    write_all(client.fd, {0x13});
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return l.has_event(spy_event_kind::line_settings, "19200 8N1"); }));
    // Read straight after the event, so the spy has to set the real port before it reports the new
    // settings.
    EXPECT_EQ(speed_of_slave(real), B19200);
    client.set_speed(B9600);
    write_all(client.fd, {0x3E});
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return l.has_event(spy_event_kind::line_settings, "9600 8N1"); }));
    EXPECT_EQ(speed_of_slave(real), B9600);
    // Both bytes wait unread until now, so this also shows that the change of speed between them
    // neither dropped nor repeated one.
    EXPECT_EQ(read_count(real.master_fd(), 2), (vbyte{0x13, 0x3E}));
}

TEST_F(link_spy_test, follows_the_stop_bits_too)
{
    // A pseudo-terminal keeps 8 data bits without parity whatever a client asks (Linux
    // clears them), so of the frame's shape only the stop bits can be shown changing here.
    auto spy = start();
    client_end client(link.string());
    termios t{};
    tcgetattr(client.fd, &t);
    // Only the stop bits change; the speed and the raw mode set by client_end stay, hence 9600
    // 8N2.
    t.c_cflag |= CSTOPB;
    tcsetattr(client.fd, TCSANOW, &t);
    write_all(client.fd, {0x13});
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return l.has_event(spy_event_kind::line_settings, "9600 8N2"); }))
        << (log.events.empty() ? std::string("no event") : log.events.back().text);
    termios r{};
    tcgetattr(real.master_fd(), &r);
    EXPECT_TRUE(r.c_cflag & CSTOPB);
}

TEST(usb_latency_timer, read_from_sysfs_where_the_adapter_tells)
{
    temp_dir sys;
    const auto dev = sys.path / "ttyUSB0";
    std::ofstream(dev) << "";
    // The second argument is the root of the sysfs tree, which lets the test build one of its own.
    // The device's last path part picks the entry, and as there is none yet the answer is -1.
    EXPECT_EQ(usb_latency_timer_ms(dev.string(), (sys.path / "sys").string()), -1);
    std::filesystem::create_directories(sys.path / "sys/class/tty/ttyUSB0/device");
    std::ofstream(sys.path / "sys/class/tty/ttyUSB0/device/latency_timer") << "16\n";
    EXPECT_EQ(usb_latency_timer_ms(dev.string(), (sys.path / "sys").string()), 16);
}

TEST_F(link_spy_test, serves_a_client_that_closes_and_opens_the_link_again)
{
    auto spy = start();
    // The client is closed at the end of each round and the link opened afresh in the next. The
    // round number travels in both directions, so bytes left over from an earlier round would not
    // match: the last one expects 13 02 and 00 02.
    for (std::uint8_t round = 0; round < 3; ++round) {
        client_end client(link.string());
        write_all(client.fd, {0x13, round});
        EXPECT_EQ(read_count(real.master_fd(), 2), (vbyte{0x13, round}));
        write_all(real.master_fd(), {0x00, round});
        EXPECT_EQ(read_count(client.fd, 2), (vbyte{0x00, round}));
    }
    EXPECT_TRUE(spy->running());
}

TEST_F(link_spy_test, a_vanished_port_hangs_up_the_client_and_removes_the_link)
{
    auto spy = start();
    client_end client(link.string());
    real.close_master();
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return l.has_event(spy_event_kind::device_gone, "gone"); }));
    // The event may come before the spy has finished ending, so running() gets up to 100 times 10
    // ms to turn false.
    for (int i = 0; i < 100 && spy->running(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(spy->running());
    pollfd p{client.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // poll reports POLLHUP without being asked for it, so POLLIN alone in the request is enough.
    EXPECT_TRUE(p.revents & POLLHUP);
    // symlink_status looks at the link itself. A plain exists(link) would follow it, and a link
    // left pointing at nothing would pass for a removed one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(link_spy_test, makes_its_link_only_where_nothing_else_is)
{
    pty_pair other;
    struct row {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        bool force;
        bool starts;
    };
    // A file is kept even when forced, since force covers only links. A link whose target exists
    // needs force, while one that points at nothing is replaced without it.
    const row rows[] = {
        {"a file", [](const auto& p) { std::ofstream(p) << "keep me"; }, false, false},
        {"a file, forced", [](const auto& p) { std::ofstream(p) << "keep me"; }, true, false},
        {"a live link", [&](const auto& p) { std::filesystem::create_symlink(other.slave_path(), p); }, false, false},
        {"a live link, forced", [&](const auto& p) { std::filesystem::create_symlink(other.slave_path(), p); }, true,
         true},
        {"a link left by an earlier spy", [](const auto& p) { std::filesystem::create_symlink("/dev/pts/none", p); },
         false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Removes what the row before left, and only the link itself, not its target; it is no
        // error if nothing is there.
        std::filesystem::remove(link);
        r.make(link);
        const auto before = std::filesystem::symlink_status(link).type();
        try {
            auto spy = start(r.force);
            // Reached only if the spy started, so a row that should be refused fails here, just as
            // the catch fails a row that should have started.
            EXPECT_TRUE(r.starts);
            EXPECT_EQ(std::filesystem::read_symlink(link).string(), spy->client_device());
            spy->stop();
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        } catch (const spy_error& e) {
            EXPECT_FALSE(r.starts) << e.what();
            EXPECT_EQ(e.why, spy_error::cause::link);
            EXPECT_EQ(std::filesystem::symlink_status(link).type(), before) << "left as it was";
        }
    }
}

TEST_F(link_spy_test, refuses_a_real_port_that_does_not_open)
{
    try {
        link_spy::pass_through({(dir.path / "nothing").string(), link.string(), false, nullptr}, log.callbacks());
        FAIL() << "started";
    } catch (const spy_error& e) {
        // The cause tells a port that does not open from a link that cannot be made, and callers
        // can rely on it without reading the text. No link may be left behind by the failed start.
        EXPECT_EQ(e.why, spy_error::cause::port);
        EXPECT_NE(std::string(e.what()).find("nothing"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// A kind of port the spy knows only by its interface (as a network port would be): the
// serial port inside does the work, but the spy has no descriptor to wait on.
class interface_only_port : public ovax_com {
public:
    // The outer port has its own opened flag, which nobody else keeps in step with inner: it takes
    // the result of the open here and is cleared in close().
    bool open(std::string name) override { return opened = inner.open(std::move(name)); }
    void write_byte(std::uint8_t b) override { inner.write_byte(b); }
    std::uint8_t read_byte() override { return inner.read_byte(); }
    void close() override
    {
        inner.close();
        opened = false;
    }
    void write(vbyte block) override { inner.write(std::move(block)); }
    vbyte read(int count) override { return inner.read(count); }
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override { inner.resync(sent, received); }
    std::unique_ptr<ovax_com> create(int) override { return nullptr; }
    vbyte read_waiting() override { return inner.read_waiting(); }
    bool line_gone() override { return inner.line_gone(); }

private:
    ovax_ser_com inner;
};

TEST_F(link_spy_test, passes_through_a_port_known_only_by_its_interface)
{
    auto spy = link_spy::pass_through(
        {real.slave_path(), link.string(), false, [] { return std::make_unique<interface_only_port>(); }},
        log.callbacks());
    client_end client(link.string());
    const vbyte up = random_bytes(5000, 3), down = random_bytes(5000, 4);
    write_all(client.fd, up);
    EXPECT_TRUE(read_count(real.master_fd(), up.size()) == up);
    write_all(real.master_fd(), down);
    EXPECT_TRUE(read_count(client.fd, down.size()) == down);
    // The loss of the line has to be noticed through the interface as well, for there is no
    // descriptor whose hang-up could tell of it.
    real.close_master();
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return l.has_event(spy_event_kind::device_gone, "gone"); }));
}

TEST(link_spy_tap, hears_both_sides_and_writes_to_neither)
{
    pty_pair host_side, supply_side;
    spy_log log;
    auto spy = link_spy::tap({host_side.slave_path(), supply_side.slave_path(), nullptr}, log.callbacks());
    // An untimed word read as the tap cable hears it: the host's frame, then the reply.
    // Should both come in one wake-up, the tap takes the host's first.
    const vbyte host = {0x13, 0x3E}, answers = {0x00, 0x05, 0x01};
    host_side.write(host);
    supply_side.write(answers);
    ASSERT_TRUE(log.wait_for([](spy_log& l) { return !l.records.empty(); })) << "closed by the silence after it";
    spy->stop();
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_TRUE(log.records[0].observed);
    EXPECT_EQ(log.records[0].op, exchange_op::word_read);
    EXPECT_EQ(log.records[0].bytes.first, host);
    EXPECT_EQ(log.records[0].bytes.second, answers);
    // The word follows the leading 0x00 with its low byte first, so 05 01 is 0x0105.
    EXPECT_EQ(log.records[0].value, 0x0105);
    EXPECT_TRUE(host_side.read_some(1, 100ms).empty());
    EXPECT_TRUE(supply_side.read_some(1, 100ms).empty());
}

}  // namespace
