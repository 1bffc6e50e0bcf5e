// SPDX-License-Identifier: GPL-3.0-or-later
// Network ports against a real ser2net in front of ovax-sim, and against small servers
// of our own for what no working server does.

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port/Net_com.h"
#include "port/Ovax_com_except.h"
#include "port/Port_open.h"
#include "port/Port_status_text.h"
#include "protocol/Ovax_proto.h"
#include "tests/port/Ser2net_server.h"
#include "tests/support/Pty_pair.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Tests the network ports from parsing a name up to whole protocol sessions. Small scripted
// servers on loopback play the cases a working server doesn't show: refusals, silence, floods and
// unfinished telnet sequences. The later tests put a real ser2net before the simulated supply and
// run over both RFC 2217 and raw TCP, mostly as parameterised suites. Many checks bound the
// elapsed time as well as the result, because a read or an open that hangs is as wrong as one that
// returns bad data. A scripted server fills its record on its own thread, so a test must join it
// before looking there.
double ms_since(steady::time_point t0)
{
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// --- Names ----------------------------------------------------------------------

TEST(net_port_names, Parsed)
{
    struct row {
        const char* name;
        bool valid;
        net_address::protocol proto;
        const char* host;
        const char* port;
    };
    // An IPv6 host must stand in brackets, which are stripped from the result; without them
    // "::1:2000" can't be split into host and port. The port must be all digits and lie from 1 to
    // 65535, so 0, 65536 and "20x0" are refused.
    const row rows[] = {
        {"rfc2217://127.0.0.1:2000", true, net_address::protocol::rfc2217, "127.0.0.1", "2000"},
        {"tcp://lab-rack-3.example:4001", true, net_address::protocol::tcp, "lab-rack-3.example", "4001"},
        {"rfc2217://[::1]:7", true, net_address::protocol::rfc2217, "::1", "7"},
        {"tcp://[fe80::1]:65535", true, net_address::protocol::tcp, "fe80::1", "65535"},
        {"tcp://::1:2000", false, {}, "", ""},
        {"tcp://host", false, {}, "", ""},
        {"tcp://host:", false, {}, "", ""},
        {"tcp://:2000", false, {}, "", ""},
        {"tcp://host:0", false, {}, "", ""},
        {"tcp://host:65536", false, {}, "", ""},
        {"tcp://host:20x0", false, {}, "", ""},
        {"tcp://[::1]2000", false, {}, "", ""},
        {"tcp://[::1", false, {}, "", ""},
        {"tcp://ho st:1", false, {}, "", ""},
        {"/dev/ttyUSB0", false, {}, "", ""},
        {"COM1", false, {}, "", ""},
    };
    for (const row& r : rows) {
        const auto a = parse_network_port_name(r.name);
        ASSERT_EQ(a.has_value(), r.valid) << r.name;
        // A refused name has no fields to compare.
        if (!a)
            continue;
        EXPECT_EQ(a->proto, r.proto) << r.name;
        EXPECT_EQ(a->host, r.host) << r.name;
        EXPECT_EQ(a->port, r.port) << r.name;
    }
    EXPECT_TRUE(is_network_port_name("tcp://host"));
    EXPECT_FALSE(is_network_port_name("/dev/tcp://x"));
}

TEST(net_port_words, RoundTripWarnsWhenTooLongForBusTimers)
{
    // The figure has one decimal, so 420 us reads 0.4 ms. The advice is absent at 9.9 ms and
    // present at 25 ms, which is over the 20 ms the message names.
    EXPECT_EQ(round_trip_text(std::chrono::microseconds(420)), "round trip 0.4 ms");
    EXPECT_EQ(round_trip_text(std::chrono::microseconds(9900)), "round trip 9.9 ms");
    EXPECT_EQ(round_trip_text(std::chrono::milliseconds(25)),
              "round trip 25.0 ms: too slow for Bus Timers (a bus-timered supply's answer must come within 20 ms of "
              "the byte before): switch Bus Timers off");
    // The same event is worded by the kind of name: a connection is lost, a device is gone.
    EXPECT_EQ(device_gone_text("tcp://rack:2000"), "tcp://rack:2000: connection lost");
    EXPECT_EQ(device_gone_text("/dev/ttyUSB0"), "/dev/ttyUSB0: device gone");
}

TEST(net_port_names, MalformedNameOpensNothing)
{
    ovax_net_com p;
    // With no port in the name, the open fails in parsing and reports a bad address instead of a
    // connection error.
    EXPECT_FALSE(p.open("rfc2217://127.0.0.1"));
    EXPECT_EQ(p.open_error().reason, open_reason::bad_address);
    EXPECT_FALSE(p.is_opened());
}

// One port object for whatever the user types next: a device, a network port, a device.
TEST(any_port, BecomesTheKindEachNameAsksFor)
{
    pty_pair line;
    ovax_any_com p;
    ASSERT_TRUE(p.open(line.slave_path()));
    // The two helpers tell the kinds apart: an open device yields a serial port and has no network
    // round trip.
    EXPECT_NE(serial_port_of(&p), nullptr);
    EXPECT_FALSE(network_round_trip(&p).has_value());
    p.write({0x12, 0xFF});
    EXPECT_EQ(line.read_some(2, 500ms), (vbyte{0x12, 0xFF}));

    // The helper closes its socket before returning, so nothing listens on this port and the
    // connection is refused at once.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
    EXPECT_FALSE(p.open(refused));
    EXPECT_FALSE(p.is_opened());
    EXPECT_EQ(p.open_error().reason, open_reason::connection_refused);
    // A failed network open still ends the serial one. The object must not fall back to the device
    // it had before, or the next write would reach the wrong supply.
    EXPECT_EQ(serial_port_of(&p), nullptr);
    EXPECT_NO_THROW(p.write({0x01})) << "closed: nothing sent, nothing thrown";
    EXPECT_TRUE(p.read(3).empty());

    ASSERT_TRUE(p.open(line.slave_path()));
    // A successful open clears the error left by the refused one.
    EXPECT_EQ(p.open_error().reason, open_reason::none);
    line.write({0x5A});
    EXPECT_EQ(p.read_byte(), 0x5A);
    EXPECT_EQ(p.last_arrivals().count, 1);
    EXPECT_EQ(p.port_kind(), "COM");
}

// --- Servers of our own -----------------------------------------------------------

// A loopback listener whose accepted connection is handed to script on a thread of its
// own; what the client sent is kept.
class script_server {
public:
    using script = std::function<void(int fd, script_server&)>;
    // With a null script no thread is started and nothing is accepted, so connections stay in the
    // listen queue, whose length backlog sets.
    explicit script_server(script s, int backlog = 4) : run(std::move(s))
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd, backlog);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (run)
            worker = std::thread([this] {
                pollfd p{fd, POLLIN, 0};
                // The 10 s limit lets the thread end when no client comes; otherwise the join in
                // the destructor would wait for ever.
                if (::poll(&p, 1, 10000) <= 0)
                    return;
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                // The script borrows the connection, which is closed as soon as it returns. A
                // script that should keep the client connected must therefore go on listening or
                // sending.
                run(c, *this);
                ::close(c);
            });
    }
    ~script_server()
    {
        // Must be set before the join: listen_for and flood look at it and leave early, so a test
        // doesn't sit through a script's full waiting time.
        done = true;
        if (worker.joinable())
            worker.join();
        ::close(fd);
    }
    // Waits for the script to end; heard is complete then.
    void join()
    {
        // Unlike the destructor this leaves done alone, so the script runs its full course. The
        // join also orders the thread's writes to heard before the test's reads, which is why
        // heard needs no lock.
        if (worker.joinable())
            worker.join();
    }
    // Reads what comes within wait, keeping it in heard.
    void listen_for(int c, std::chrono::milliseconds wait)
    {
        const auto until = steady::now() + wait;
        std::uint8_t buf[512];
        while (steady::now() < until && !done) {
            pollfd p{c, POLLIN, 0};
            // Polling in 5 ms slices lets the loop notice done and its deadline while the line is
            // quiet.
            if (::poll(&p, 1, 5) <= 0)
                continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // The client has closed the connection or it has failed, so nothing more can come.
            if (n <= 0)
                return;
            heard.insert(heard.end(), buf, buf + n);
        }
    }
    // MSG_NOSIGNAL turns a send to a client that has gone into an error; without it SIGPIPE would
    // end the whole test program.
    static void say(int c, const vbyte& bytes) { ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::string name(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

    int fd = -1;
    int port = 0;
    std::atomic<bool> done{false};
    vbyte heard;  // read by the test only after join()

private:
    script run;
    std::thread worker;
};

// What a COM-PORT-OPTION server answers: the value asked, or the one given.
vbyte sb_answer(std::uint8_t command, const vbyte& value)
{
    // The frame is IAC SB 44, the command plus 100, the value, IAC SE. Command 1 with 0, 0, 0x25,
    // 0x80 gives FF FA 2C 65 00 00 25 80 FF F0. The value is not escaped, so it must not contain
    // 0xFF.
    vbyte s = {0xFF, 0xFA, 44, static_cast<std::uint8_t>(command + 100)};
    s.insert(s.end(), value.begin(), value.end());
    s.insert(s.end(), {0xFF, 0xF0});
    return s;
}

// Agrees to the option and answers the line settings, with a baud rate of its choice.
void telnet_server(int c, script_server& s, std::uint32_t baud, const vbyte& after = {})
{
    // Two DO requests go out: option 44, COM-PORT-OPTION, which the client should accept, and
    // 0x99, which it should refuse.
    script_server::say(c, {0xFF, 0xFD, 44, 0xFF, 0xFD, 0x99});
    s.listen_for(c, 100ms);
    // The rate goes in four bytes, high byte first, with the upper two fixed at zero, so it must
    // fit in 16 bits: 9600 is 0x2580 and goes as 0, 0, 0x25, 0x80.
    vbyte answers = sb_answer(1, {0, 0, static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
    // The other answers confirm 8 data bits, no parity, 1 stop bit, no flow control and a purge of
    // both directions.
    for (auto [cmd, v] : {std::pair{2, 8}, {3, 1}, {4, 1}, {5, 1}, {12, 3}}) {
        const vbyte a = sb_answer(static_cast<std::uint8_t>(cmd), {static_cast<std::uint8_t>(v)});
        answers.insert(answers.end(), a.begin(), a.end());
    }
    script_server::say(c, answers);
    // What comes after the open, once the client has had its answers.
    s.listen_for(c, 200ms);
    if (!after.empty())
        script_server::say(c, after);
    // Holds the connection open for another second, so what the client writes after its open still
    // lands in heard.
    s.listen_for(c, 1000ms);
}

bool holds(const vbyte& haystack, const vbyte& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(net_com_against_scripts, UnknownOptionRefusedAndDataUnescaped)
{
    script_server server([](int c, script_server& s) {
        // After unescaping, the client should see 12 FF 34 FF. The run from FF FA to FF F0 is a
        // line-state notification carrying 0x60, and the two doubled FFs stand for one data byte
        // each.
        telnet_server(c, s, 9600, {0x12, 0xFF, 0xFF, 0xFF, 0xFA, 44, 106, 0x60, 0xFF, 0xF0, 0x34, 0xFF, 0xFF});
    });
    ovax_net_com p;
    ASSERT_TRUE(p.open(server.name("rfc2217"))) << open_failure_text("p", p.open_error());
    vbyte got;
    // One read isn't enough: the server pauses about 200 ms before it sends the data, and a read
    // for four bytes gives up on a silent line after 20 * 4 + 10 = 90 ms. The limit of 20 rounds
    // ends the loop if the bytes never come.
    for (int i = 0; i < 20 && got.size() < 4; ++i) {
        const vbyte more = p.read(static_cast<int>(4 - got.size()));
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, (vbyte{0x12, 0xFF, 0x34, 0xFF})) << "IAC IAC is one data byte, a notification none";
    EXPECT_EQ(p.line_state(), std::optional<std::uint8_t>(0x60));
    // This has to be the client's last traffic, because the final check compares the end of heard.
    // The port stays open over the join, so closing it can't add anything first.
    p.write({0xFF, 0x01});
    server.join();
    EXPECT_TRUE(holds(server.heard, {0xFF, 0xFC, 0x99})) << "the unknown option is refused with WONT";
    EXPECT_TRUE(holds(server.heard, {0xFF, 0xFB, 44})) << "WILL COM-PORT-OPTION";
    // 0x2580 is 9600, sent by the client as four bytes, high byte first.
    EXPECT_TRUE(holds(server.heard, {0xFF, 0xFA, 44, 1, 0, 0, 0x25, 0x80, 0xFF, 0xF0})) << "9600 baud";
    EXPECT_TRUE(holds(server.heard, {0xFF, 0xFA, 44, 12, 3, 0xFF, 0xF0})) << "purge both ways";
    ASSERT_GE(server.heard.size(), 3u);
    EXPECT_EQ(vbyte(server.heard.end() - 3, server.heard.end()), (vbyte{0xFF, 0xFF, 0x01})) << "0xFF sent escaped";
}

TEST(net_com_against_scripts, ServerThatRefusesTheLineSettings)
{
    // Another baud rate than asked; and no COM-PORT-OPTION at all.
    const std::vector<script_server::script> scripts = {
        [](int c, script_server& s) { telnet_server(c, s, 19200); },
        [](int c, script_server& s) {
            // FF FE is DONT: the server turns down option 44 outright, so no line setting can be
            // agreed.
            script_server::say(c, {0xFF, 0xFE, 44});
            s.listen_for(c, 1000ms);
        },
    };
    for (const auto& script : scripts) {
        script_server server(script);
        ovax_net_com p;
        EXPECT_FALSE(p.open(server.name("rfc2217")));
        EXPECT_EQ(open_failure_text("rfc2217://x:1", p.open_error()),
                  "rfc2217://x:1: the server refused the line settings");
        server.done = true;
    }
}

// Accepts and never speaks: the negotiation gives up after its 3 s.
TEST(net_com_against_scripts, SilentServerIsNoAnswerWithin3s)
{
    // The script outlasts the client's 3 s, so the open ends by its own time limit and not because
    // the server hung up.
    script_server server([](int c, script_server& s) { s.listen_for(c, 6000ms); });
    ovax_net_com p;
    const auto t0 = steady::now();
    EXPECT_FALSE(p.open(server.name("rfc2217")));
    const double ms = ms_since(t0);
    EXPECT_EQ(open_failure_text("h", p.open_error()), "h: no answer from the host within 3 s");
    // The lower bound shows that the client really waited; the upper one leaves 1.5 s for a busy
    // machine.
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 4500);
    server.done = true;
}

// A listener whose accept queue is full drops the handshake: connecting gives up at 3 s.
TEST(net_com_against_scripts, FullAcceptQueueIsNoAnswerWithin3s)
{
    // No script means that nobody takes connections off the queue, and a backlog of 0 keeps the
    // queue as short as the system allows.
    script_server server(nullptr, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The fillers don't block, because those that find the queue full would otherwise hang in
        // connect just as the port under test is meant to.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(server.port));
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    ovax_net_com p;
    const auto t0 = steady::now();
    EXPECT_FALSE(p.open(server.name("tcp")));
    const double ms = ms_since(t0);
    // Even a raw TCP open, which has nothing to negotiate, must report no answer when the
    // connection itself isn't completed.
    EXPECT_EQ(p.open_error().reason, open_reason::no_answer);
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 4500);
    // The fillers are closed after the measurement, since they have to occupy the queue while the
    // port tries to connect.
    for (int f : fillers)
        ::close(f);
}

// A server that never ends a subnegotiation: reads stay bounded and the port counts
// the connection as lost.
TEST(net_com_against_scripts, EndlessSubnegotiationEndsTheConnection)
{
    script_server server([](int c, script_server& s) {
        // The start of a notification followed by 100000 data bytes and no IAC SE, so a client
        // that stored everything up to the end mark would keep growing its buffer.
        vbyte endless = {0xFF, 0xFA, 44, 106};
        endless.insert(endless.end(), 100000, 0x42);
        telnet_server(c, s, 9600, endless);
    });
    ovax_net_com p;
    ASSERT_TRUE(p.open(server.name("rfc2217")));
    const auto t0 = steady::now();
    EXPECT_TRUE(p.read(10).empty());
    // A silent read for ten bytes takes 20 * 10 + 10 = 210 ms, so 300 ms shows that the flood
    // didn't stretch it.
    EXPECT_LT(ms_since(t0), 300);
    EXPECT_TRUE(p.line_gone());
    // Once the line counts as gone a write throws, unlike a write on a port that is closed, which
    // is silently dropped.
    EXPECT_THROW(p.write_byte(0x12), ovax_com_except);
    server.done = true;
}

// Sends without end what a client cannot use: bytes that need no answer.
void flood(int c, script_server& s, const vbyte& unit, std::chrono::milliseconds for_how_long)
{
    vbyte chunk;
    // Built from whole units, so the chunk can be repeated end to end without splitting a command
    // at the seam.
    while (chunk.size() < 4096)
        chunk.insert(chunk.end(), unit.begin(), unit.end());
    const auto until = steady::now() + for_how_long;
    std::size_t at = 0;  // whole units only: a cut one would change the stream's meaning
    while (steady::now() < until && !s.done) {
        // Waits at most 10 ms for room in the send buffer, so done is still noticed when the
        // client has stopped reading.
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        // MSG_DONTWAIT keeps a full buffer from blocking the thread past its deadline; EAGAIN then
        // just means another turn of the loop.
        const ssize_t n = ::send(c, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            return;
        if (n > 0)
            at = (at + static_cast<std::size_t>(n)) % chunk.size();
    }
}

// A server that never stops sending telnet commands (NOP) holds neither a read past its
// time-out nor the open past its 3 s.
TEST(net_com_against_scripts, EndlessCommandsKeepNothingWaiting)
{
    {
        script_server server([](int c, script_server& s) {
            script_server::say(c, {0xFF, 0xFD, 44});
            vbyte answers = sb_answer(1, {0, 0, 0x25, 0x80});
            for (auto [cmd, v] : {std::pair{2, 8}, {3, 1}, {4, 1}, {5, 1}, {12, 3}}) {
                const vbyte a = sb_answer(static_cast<std::uint8_t>(cmd), {static_cast<std::uint8_t>(v)});
                answers.insert(answers.end(), a.begin(), a.end());
            }
            script_server::say(c, answers);
            // The answers were sent before the flood so that the open can succeed; the reads then
            // face an endless run of NOPs that hold no data.
            flood(c, s, {0xFF, 0xF1}, 5000ms);
        });
        ovax_net_com p;
        ASSERT_TRUE(p.open(server.name("rfc2217")));
        auto t0 = steady::now();
        EXPECT_TRUE(p.read(10).empty());
        // The plain time-out for ten bytes is 210 ms. If each command restarted the wait, the read
        // would last as long as the flood.
        EXPECT_LT(ms_since(t0), 400);
        t0 = steady::now();
        EXPECT_TRUE(p.read_waiting().empty());
        EXPECT_LT(ms_since(t0), 400);
        server.done = true;
    }
    {
        // Here the negotiation is never answered, and the flood lasts longer than 3 s. Traffic by
        // itself must not count as an answer or push the deadline back.
        script_server server([](int c, script_server& s) { flood(c, s, {0xFF, 0xF1}, 6000ms); });
        ovax_net_com p;
        const auto t0 = steady::now();
        EXPECT_FALSE(p.open(server.name("rfc2217")));
        EXPECT_EQ(p.open_error().reason, open_reason::no_answer);
        EXPECT_LT(ms_since(t0), 4500);
        server.done = true;
    }
    {
        // Data without end before a raw open completes: kept bounded, the open goes on.
        script_server server([](int c, script_server& s) { flood(c, s, {0x55}, 3000ms); });
        ovax_net_com p;
        const auto t0 = steady::now();
        EXPECT_TRUE(p.open(server.name("tcp")));
        // A raw port has no settings to agree, so it should be open well before the 3 s flood
        // ends.
        EXPECT_LT(ms_since(t0), 1000);
        server.done = true;
    }
}

TEST(net_com_errors, NothingListeningIsRefused)
{
    const int port = free_loopback_port();
    for (const char* scheme : {"rfc2217", "tcp"}) {
        ovax_net_com p;
        const std::string name = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        EXPECT_FALSE(p.open(name));
        EXPECT_EQ(open_failure_text(name, p.open_error()), name + ": connection refused");
    }
    ovax_net_com v6;
    EXPECT_FALSE(v6.open("tcp://[::1]:" + std::to_string(free_loopback_port("::1"))));
    EXPECT_TRUE(v6.open_error().reason == open_reason::connection_refused ||
                v6.open_error().reason == open_reason::other)
        << "a machine without IPv6 on loopback cannot connect at all";
}

// Names under .invalid (RFC 6761) are refused without a lookup.
TEST(net_com_errors, NameThatDoesNotResolve)
{
    // The second name checks that upper case and a trailing dot don't hide the .invalid ending.
    for (const char* name : {"rfc2217://supply.invalid:2000", "tcp://RACK.INVALID.:2000"}) {
        ovax_net_com p;
        const auto t0 = steady::now();
        EXPECT_FALSE(p.open(name));
        EXPECT_LT(ms_since(t0), 500);
        EXPECT_EQ(open_failure_text(name, p.open_error()), std::string(name) + ": host not found");
    }
}

// --- Through ser2net ---------------------------------------------------------------

enum class mode { rfc2217, tcp };
// The result becomes part of the generated test names, which is why it is plain letters and
// digits.
std::string mode_name(mode m)
{
    return m == mode::rfc2217 ? "Rfc2217" : "Tcp";
}
void PrintTo(mode m, std::ostream* os)
{
    *os << mode_name(m);
}
std::string port_name(const ser2net_server& s, mode m)
{
    return m == mode::rfc2217 ? s.rfc2217_name() : s.tcp_name();
}

// The parameters are the way to connect and whether Bus Timers are on.
class through_ser2net : public testing::TestWithParam<std::tuple<mode, bool>> {};

// Every kind of command, in both host modes, with words and blocks full of 0xFF.
TEST_P(through_ser2net, EngineCommands)
{
    SKIP_WITHOUT_SER2NET();
    const auto [m, timers] = GetParam();
    std::vector<std::string> args;
    // The supply must run in the same mode as the engine, so it is told when the timers are off.
    if (!timers)
        args = {"--mode", "untimed"};
    ser2net_server server(args);
    ASSERT_EQ(server.failure(), "");
    ovax_protocol e;
    e.set_modes(timers, timers);
    const std::string name = port_name(server, m);
    ASSERT_TRUE(e.connect(name)) << open_failure_text(name, e.open_error());
    // Shows that the engine was given a network port, since a serial one has no round trip to
    // report.
    ASSERT_TRUE(network_round_trip(e.attached_port()).has_value());
    EXPECT_EQ(e.firmware_revision(), 0x0105);
    EXPECT_EQ(e.model(), std::string("OV-1200"));
    EXPECT_EQ(e.serial_number(), std::string("SIM00001"));

    for (bool sums : {true, false}) {
        // Without timers the engine is tested with checksums off; with timers both settings are
        // run.
        if (!timers && sums)
            continue;
        e.set_modes(timers, sums);
        // The values put 0xFF in both bytes and in one of them. Over RFC 2217 each such byte must
        // be doubled on the way and made single again, so a slip would change the word or shift
        // what follows.
        for (std::uint16_t value : {std::uint16_t{0x1234}, std::uint16_t{0xFFFF}, std::uint16_t{0xFF00}}) {
            std::uint16_t w = value;
            EXPECT_EQ(e.word_command(0x40, false, w), err_none);
            // Cleared so that the value compared next must have come back from the supply and
            // isn't left over from the write.
            w = 0;
            EXPECT_EQ(e.word_command(0x40, true, w), err_none);
            EXPECT_EQ(w, value);
            w = value;
            EXPECT_EQ(e.eeprom_word(0x10, false, w), err_none);
            w = 0;
            EXPECT_EQ(e.eeprom_word(0x10, true, w), err_none);
            EXPECT_EQ(w, value);
        }
        std::uint16_t unwritten = 0;
        // Nothing in this test writes address 0x30, and the simulated supply gives 0xFFFF for it,
        // so the answer is again all 0xFF.
        EXPECT_EQ(e.eeprom_word(0x30, true, unwritten), err_none);
        EXPECT_EQ(unwritten, 0xFFFF);
        // One block is solid 0xFF and the other mixes it with letters and ends in two, where a
        // wrong escape could swallow the end of the block.
        for (const vbyte& block : {vbyte(16, 0xFF), vbyte{'h', 0xFF, 'i', 0xFF, 0xFF}}) {
            vbyte out = block;
            EXPECT_EQ(e.block_command(0x41, false, out, 0), err_none);
            vbyte back;
            EXPECT_EQ(e.block_command(0x41, true, back, static_cast<std::uint16_t>(block.size())), err_none);
            EXPECT_EQ(back, block);
        }
    }
}

// Two ways to connect times two timer settings make four tests, with names such as "Rfc2217Timed".
INSTANTIATE_TEST_SUITE_P(net, through_ser2net,
                         testing::Combine(testing::Values(mode::rfc2217, mode::tcp), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<mode, bool>>& i) {
                             return mode_name(std::get<0>(i.param)) + (std::get<1>(i.param) ? "Timed" : "Untimed");
                         });

// What one session of operations ends in: each step's code, a thrown one as its code.
std::vector<int> session_codes(ovax_protocol& e, const std::string& name)
{
    // Every step is run whatever the one before gave, so two lists can be compared place by place,
    // including how the engine behaves after a fault.
    std::vector<int> codes;
    const auto step = [&](const std::function<int()>& f) {
        try {
            codes.push_back(f());
        } catch (const ovax_com_except& x) {
            // The offset of 100 tells a thrown code from a returned one: code 4 thrown is recorded
            // as 104, and returned as 4. A failed connect gets 1000 added for the same reason.
            codes.push_back(100 + x.code);
        }
    };
    step([&] { return e.connect(name) ? 0 : 1000 + e.last_error; });
    step([&] {
        std::uint16_t w = 0;
        return e.word_command(0x3E, true, w);
    });
    step([&] {
        vbyte b;
        return e.block_command(0x3F, true, b, 16);
    });
    step([&] {
        std::uint16_t w = 0x55AA;
        return e.eeprom_word(0x05, false, w);
    });
    return codes;
}

struct fault_row {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const fault_row& r, std::ostream* os)
{
    *os << r.name;
}

class faults_through_ser2net : public testing::TestWithParam<std::tuple<mode, fault_row>> {};

// Every fault of the simulated supply gives the same codes as on the local port.
TEST_P(faults_through_ser2net, SameCodesAsOnALocalPort)
{
    SKIP_WITHOUT_SER2NET();
    // Each side gets a supply of its own. Faults such as hanging up after a few bytes would
    // already be spent, or the stored data changed, if the second session used the first one's
    // supply.
    const auto& [m, row] = GetParam();
    std::vector<int> local, remote;
    {
        ser2net_server server(row.args);
        ASSERT_EQ(server.failure(), "");
        ovax_protocol e;
        // The engine opens the pseudo-terminal directly. ser2net is running too but has no client,
        // so it doesn't hold the device.
        local = session_codes(e, server.device_link());
    }
    {
        ser2net_server server(row.args);
        ASSERT_EQ(server.failure(), "");
        ovax_protocol e;
        remote = session_codes(e, port_name(server, m));
    }
    EXPECT_EQ(remote, local);
}

// Both ways to connect are crossed with eight faults, and the fault's name ends the test's name,
// as in "TcpSilent".
INSTANTIATE_TEST_SUITE_P(net, faults_through_ser2net,
                         testing::Combine(testing::Values(mode::rfc2217, mode::tcp),
                                          testing::Values(fault_row{"Silent", {"--silent"}},
                                                          fault_row{"WrongAck", {"--wrong-ack", "1"}},
                                                          fault_row{"WrongChecksum", {"--wrong-checksum"}},
                                                          fault_row{"Chatter", {"--chatter"}},
                                                          fault_row{"ExtraBytes", {"--extra-bytes", "2"}},
                                                          fault_row{"Slow", {"--delay", "50"}},
                                                          fault_row{"StopWrite", {"--stop-write-at", "2"}},
                                                          fault_row{"HangUp", {"--hang-up-after", "3"}})),
                         [](const testing::TestParamInfo<std::tuple<mode, fault_row>>& i) {
                             return mode_name(std::get<0>(i.param)) + std::get<1>(i.param).name;
                         });

class ser2net_timing : public testing::TestWithParam<mode> {};

// The read time-outs of a local port, through the network: 20 * N + 10 ms on a silent
// line, and a recovery that ends after one cycle's silence.
TEST_P(ser2net_timing, ReadTimeOutsOnASilentLine)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server({"--silent"});
    ASSERT_EQ(server.failure(), "");
    ovax_net_com p;
    ASSERT_TRUE(p.open(port_name(server, GetParam())));
    auto t0 = steady::now();
    EXPECT_TRUE(p.read(10).empty());
    double ms = ms_since(t0);
    // The nominal time is 20 * 10 + 10 = 210 ms; 1 ms less allows for rounding, and the upper
    // bound leaves 80 ms for the machine's scheduling.
    EXPECT_GE(ms, 209.0);
    EXPECT_LT(ms, 290.0);
    t0 = steady::now();
    // For one byte the time is 20 + 10 = 30 ms. read_byte has no empty result to return, so it
    // throws where read gives back an empty block.
    EXPECT_THROW(p.read_byte(), ovax_com_except);
    ms = ms_since(t0);
    EXPECT_GE(ms, 29.0);
    EXPECT_LT(ms, 110.0);
    vbyte sent = {0x01}, received = {0x02};
    t0 = steady::now();
    p.resync(sent, received);
    ms = ms_since(t0);
    // resync appends what it sends to the first list and what it hears to the second: here one
    // 0xF0 goes out and nothing comes back, and the earlier contents stay.
    EXPECT_EQ(sent, (vbyte{0x01, 0xF0}));
    EXPECT_EQ(received, (vbyte{0x02}));
    EXPECT_GE(ms, 109.0);
    EXPECT_LT(ms, 190.0);
}

// A read for more than comes ends 20 ms after the last byte, not at its whole time-out.
TEST_P(ser2net_timing, ShortReadEndsAfterTheSilence)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server({"--mode", "untimed"});
    ASSERT_EQ(server.failure(), "");
    ovax_net_com p;
    ASSERT_TRUE(p.open(port_name(server, GetParam())));
    p.write({0x13, 0x3E});
    const auto t0 = steady::now();
    // The reply is three bytes, so the other seven asked for never come and the read must end by
    // noticing the silence.
    EXPECT_EQ(p.read(10), (vbyte{0x00, 0x05, 0x01}));
    const double ms = ms_since(t0);
    EXPECT_GE(ms, 20.0);
    EXPECT_LT(ms, 150.0) << "the whole time-out would be 210 ms";
    EXPECT_EQ(p.last_arrivals().count, 3);
}

INSTANTIATE_TEST_SUITE_P(net, ser2net_timing, testing::Values(mode::rfc2217, mode::tcp),
                         [](const testing::TestParamInfo<mode>& i) { return mode_name(i.param); });

class ser2net_errors : public testing::TestWithParam<mode> {};

TEST_P(ser2net_errors, SecondClientIsTold)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server;
    ASSERT_EQ(server.failure(), "");
    const std::string name = port_name(server, GetParam());
    // Both clients use the same accepter, and the first stays open throughout, because closing it
    // would free the port for the second.
    ovax_net_com first, second;
    ASSERT_TRUE(first.open(name)) << open_failure_text(name, first.open_error());
    EXPECT_FALSE(second.open(name));
    EXPECT_EQ(open_failure_text(name, second.open_error()), name + ": the port is in use by another client");
    EXPECT_FALSE(first.line_gone()) << "the first client keeps its connection";
}

TEST_P(ser2net_errors, ServerKilledMidExchange)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server;
    ASSERT_EQ(server.failure(), "");
    const std::string name = port_name(server, GetParam());
    ovax_protocol e;
    ASSERT_TRUE(e.connect(name));
    // The request goes out before the kill, so an exchange is under way when the connection
    // breaks.
    e.attached_port()->write({0x13, 0x3E});
    server.kill_server();
    const auto t0 = steady::now();
    // Some of the reply may have arrived before the kill, so the size is only required to fall
    // short. The time bound shows that the loss doesn't add to the read's 210 ms.
    EXPECT_LT(e.attached_port()->read(10).size(), 10u);
    EXPECT_LT(ms_since(t0), 300);
    EXPECT_TRUE(e.attached_port()->line_gone());
    EXPECT_EQ(device_gone_text(name), name + ": connection lost");
    vbyte sent, received;
    try {
        e.attached_port()->resync(sent, received);
        // Reached only if resync returned normally, which would let the caller go on as if the
        // supply had been brought back in step.
        ADD_FAILURE() << "no sync byte can go out on a connection that is gone";
    } catch (const ovax_com_except& x) {
        EXPECT_EQ(x.code, err_no_port);
    }
}

INSTANTIATE_TEST_SUITE_P(net, ser2net_errors, testing::Values(mode::rfc2217, mode::tcp),
                         [](const testing::TestParamInfo<mode>& i) { return mode_name(i.param); });

TEST(ser2net_ipv6, Rfc2217OnLoopback6)
{
    SKIP_WITHOUT_SER2NET();
    // A result of 0 means that ::1 could not be bound. It is asked first so that such a machine
    // skips the test instead of failing when ser2net can't listen.
    if (free_loopback_port("::1") == 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    ser2net_server server({}, "::1");
    ASSERT_EQ(server.failure(), "");
    ovax_protocol e;
    // The name carries the host in brackets, so this also takes the bracketed form through parsing
    // to a live connection.
    ASSERT_TRUE(e.connect(server.rfc2217_name())) << open_failure_text(server.rfc2217_name(), e.open_error());
    EXPECT_EQ(e.model(), std::string("OV-1200"));
}

} // namespace
