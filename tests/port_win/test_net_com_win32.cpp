// SPDX-License-Identifier: GPL-3.0-or-later
// Network ports through Winsock: small loopback servers of the test's own, and, when
// scripts/windows-test.sh has started one, a real ser2net in front of ovax-sim.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "port/Net_com.h"
#include "port/Port_status_text.h"
#include "protocol/Ovax_proto.h"

namespace {

using steady = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the result.
double ms_since(steady::time_point t0)
{
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// Winsock counts startups, and each needs its own cleanup. The tests declare this first, so it is
// destroyed last, after the server and the port that use sockets.
struct winsock {
    winsock()
    {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~winsock() { WSACleanup(); }
};

// A loopback listener; its one connection is served by serve on a thread of its own.
class loopback_server {
public:
    // The address leaves the port number at 0, so the system picks a free one and getsockname
    // reads it back. The socket already listens when the constructor returns, so a client can
    // connect before the worker reaches accept. The thread starts last because serve() uses the
    // listener and the flags.
    explicit loopback_server(bool telnet) : rfc2217(telnet)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listener, 2);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        worker = std::thread([this] { serve(); });
    }
    // The order matters: done ends the receive loop, closing the listener releases an accept that
    // no client has answered, and join then waits for the worker. Destroying a thread that is
    // still joinable would end the program.
    ~loopback_server()
    {
        done = true;
        ::closesocket(listener);
        worker.join();
    }
    std::string name() const { return std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port); }

private:
    void say(SOCKET c, const std::string& bytes) { ::send(c, bytes.data(), static_cast<int>(bytes.size()), 0); }
    // Runs on the worker thread for a single connection and returns when the client closes, when
    // done is set, or when accept fails because the listener was closed.
    void serve()
    {
        const SOCKET c = ::accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return;
        // Winsock takes this time-out as a DWORD of milliseconds. Without it recv could block for
        // good and the destructor's join would never return.
        DWORD ms = 50;
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        if (rfc2217) {
            // Telnet IAC DO 44, where 44 is the COM port option of RFC 2217.
            say(c, "\xFF\xFD\x2C");
            // The answer to a baud rate request: code 101 with the four bytes 00 00 25 80, which
            // is 9600. The length of 10 is given because the zero bytes would otherwise end the
            // string.
            std::string answers = std::string("\xFF\xFA\x2C\x65\x00\x00\x25\x80\xFF\xF0", 10);
            // Answers for 8 data bits, no parity, 1 stop bit, no flow control and a purge of both
            // buffers. They are sent at once, without waiting for the requests.
            for (const char* a : {"\x66\x08", "\x67\x01", "\x68\x01", "\x69\x01", "\x70\x03"})
                answers += std::string("\xFF\xFA\x2C", 3) + a + std::string("\xFF\xF0", 2);
            say(c, answers);
        }
        // Echoes the data: under telnet as it came (its escapes intact), after the
        // client's negotiation (everything up to the last IAC SE) is skipped.
        std::string heard;
        while (!done) {
            char buf[256];
            const int n = ::recv(c, buf, sizeof buf, 0);
            if (n == 0)
                break;
            // A negative result includes the 50 ms time-out, so the loop goes round and looks at
            // done again.
            if (n < 0)
                continue;
            heard.append(buf, static_cast<std::size_t>(n));
            std::size_t from = 0;
            if (rfc2217) {
                // Until a first IAC SE has come, everything heard counts as negotiation and
                // nothing is echoed.
                const auto end = heard.rfind(std::string("\xFF\xF0", 2));
                if (end == std::string::npos)
                    continue;
                from = end + 2;
            }
            if (heard.size() > from) {
                say(c, heard.substr(from));
                // Erases just the echoed tail. Under telnet the negotiation stays in heard, so the
                // next round still finds its IAC SE and echoes the new data; under plain TCP from
                // is 0 and heard becomes empty.
                heard.erase(from);
            }
        }
        ::closesocket(c);
    }

    bool rfc2217;
    SOCKET listener = INVALID_SOCKET;
    std::thread worker;
    // Written by the destructor's thread and read by the worker, hence atomic.
    std::atomic<bool> done{false};

public:
    int port = 0;
};

// Binding to port 0 and closing again gives a port number that was free a moment ago and has no
// listener, so the connection is refused. The .invalid domain is reserved and does not resolve.
TEST(win32_net_com, NothingListeningAndNoSuchHost)
{
    winsock ws;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::closesocket(s);
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ovax_net_com p;
    EXPECT_FALSE(p.open(refused));
    EXPECT_EQ(open_failure_text(refused, p.open_error()), refused + ": connection refused");
    EXPECT_FALSE(p.open("rfc2217://supply.invalid:2000"));
    EXPECT_EQ(p.open_error().reason, open_reason::host_not_found);
}

class win32_net_echo : public testing::TestWithParam<bool> {};

// Every byte value both ways, 0xFF escaped under telnet, and the short read's time-out.
TEST_P(win32_net_echo, BytesAndReadTimeOuts)
{
    winsock ws;
    loopback_server server(GetParam());
    ovax_net_com p;
    ASSERT_TRUE(p.open(server.name())) << open_failure_text(server.name(), p.open_error());
    // A lone 0xFF, a zero and two 0xFF in a row: an escape lost or left in would change the length
    // or the order. With each 0xFF doubled, the 7 bytes travel as 10.
    const vbyte frame = {0x13, 0x3E, 0x02, 0xFF, 0x00, 0xFF, 0xFF};
    p.write(frame);
    EXPECT_EQ(p.read(static_cast<int>(frame.size())), frame);
    p.write({0x01, 0x02, 0x03});
    const auto t0 = steady::now();
    // Asks for 10 bytes when 3 will come. The whole allowance would be 10 times 20 ms plus 10 ms,
    // 210 ms, but the gap after the third byte ends the read early.
    EXPECT_EQ(p.read(10), (vbyte{0x01, 0x02, 0x03}));
    const double ms = ms_since(t0);
    EXPECT_GE(ms, 19.0) << "ends 20 ms after the last byte";
    EXPECT_LT(ms, 200.0) << "not the whole 210 ms";
    EXPECT_EQ(p.transfer_byte(0xFF), 0xFF);
}

INSTANTIATE_TEST_SUITE_P(win32, win32_net_echo, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Rfc2217" : "Tcp"; });

// scripts/windows-test.sh names the ser2net it started, with an untimed supply behind it.
TEST(win32_net_com, EngineThroughSer2net)
{
    const char* name = std::getenv("BRONTEL_NET_SUPPLY_PORT");
    if (!name || !*name)
        GTEST_SKIP() << "BRONTEL_NET_SUPPLY_PORT names no ser2net (scripts/windows-test.sh starts one)";
    ovax_protocol e;
    std::string log;
    // The subscription must be kept, since destroying it ends the records. It writes to log by
    // reference, and log is declared earlier and so outlives it.
    const auto listening = e.subscribe_records([&log](const exchange_record& r) {
        const auto hex = [](const vbyte& v) {
            std::string t;
            // Two hex digits, a space and the terminating zero.
            char b[4];
            for (std::uint8_t x : v) {
                std::snprintf(b, sizeof b, "%02X ", x);
                t += b;
            }
            return t;
        };
        log += "sent " + hex(r.bytes.first) + "| got " + hex(r.bytes.second) + "| stray " + hex(r.bytes.third) +
            "| result " + std::to_string(r.result) + " after " + std::to_string(r.end_us) + " us\n";
    });
    e.set_modes(false, false);
    ASSERT_TRUE(e.connect(name)) << open_failure_text(name, e.open_error());
    EXPECT_EQ(e.model(), std::string("OV-1200"));
    std::uint16_t w = 0xFFFF;
    EXPECT_EQ(e.eeprom_word(0x08, false, w), err_none) << log;
    // Cleared so that the 0xFFFF expected below has to come from the read and not from the value
    // just written.
    w = 0;
    EXPECT_EQ(e.eeprom_word(0x08, true, w), err_none) << log;
    EXPECT_EQ(w, 0xFFFF);
}

} // namespace
