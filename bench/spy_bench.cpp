// SPDX-License-Identifier: GPL-3.0-or-later
// The spy: what the pass-through adds to each direction on pseudo-terminals, what it
// adds to a bus-timered word read against the simulated supply on a 9600-baud line, and
// how fast the stream decoder reads mixed traffic.
//
// Usage: spy_bench [BYTES_PER_DIRECTION] [WORD_READS]   (defaults 2000 and 20)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "bench/Bench_support.h"
#include "protocol/Ovax_proto.h"
#include "sim/Pty_supply.h"
#include "spy/Link_spy.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Tapped_port.h"
#include "trace/Stream_decoder.h"

namespace {

using steady = std::chrono::steady_clock;

struct spread {
    double median, p99, max;
};

spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "spy_bench: %s\n", why.c_str());
    std::exit(1);
}

int open_raw(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One byte from `from` to `to`, the time until it is there in ms.
double one_way(int from, int to, std::uint8_t b)
{
    const auto t0 = steady::now();
    if (::write(from, &b, 1) != 1)
        fail("write failed");
    pollfd p{to, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        fail("a byte did not arrive");
    std::uint8_t got = 0;
    if (::read(to, &got, 1) != 1 || got != b)
        fail("a byte arrived changed");
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// Each direction one byte at a time, through the spy and on a bare pair beside it.
void latency(int bytes)
{
    pty_pair real, bare;
    const std::string link =
        (std::filesystem::temp_directory_path() / ("spy-bench-" + std::to_string(getpid()))).string();
    auto spy = link_spy::pass_through({real.slave_path(), link, false, nullptr}, {});
    const int client = open_raw(link);
    const int bare_slave = open_raw(bare.slave_path());
    std::vector<double> up, down, bare_up, bare_down;
    for (int i = 0; i < bytes; ++i) {
        const auto b = static_cast<std::uint8_t>(i);
        up.push_back(one_way(client, real.master_fd(), b));
        down.push_back(one_way(real.master_fd(), client, b));
        bare_up.push_back(one_way(bare_slave, bare.master_fd(), b));
        bare_down.push_back(one_way(bare.master_fd(), bare_slave, b));
    }
    ::close(client);
    ::close(bare_slave);
    spy->stop();
    const spread u = spread_of(up), d = spread_of(down), bu = spread_of(bare_up), bd = spread_of(bare_down);
    std::printf("One byte each way, %d bytes per direction (ms)\n", bytes);
    std::printf("  %-28s %8s %8s %8s\n", "", "median", "p99", "max");
    std::printf("  %-28s %8.3f %8.3f %8.3f\n", "client -> supply, spy", u.median, u.p99, u.max);
    std::printf("  %-28s %8.3f %8.3f %8.3f\n", "supply -> client, spy", d.median, d.p99, d.max);
    std::printf("  %-28s %8.3f %8.3f %8.3f\n", "one pty hop, no spy (up)", bu.median, bu.p99, bu.max);
    std::printf("  %-28s %8.3f %8.3f %8.3f\n", "one pty hop, no spy (down)", bd.median, bd.p99, bd.max);
    std::printf("  added by the spy (median): up %.3f ms, down %.3f ms (target <= 1 ms, p99 <= 5 ms)\n",
                u.median - bu.median, d.median - bd.median);
}

// Word reads of a bus-timered engine, straight to the supply and through the spy.
double word_reads_ms(const std::string& port, int reads)
{
    ovax_protocol e;
    e.set_modes(true, true);
    if (!e.connect(port))
        fail("no supply on " + port);
    std::vector<double> ms;
    for (int i = 0; i < reads; ++i) {
        std::uint16_t w = 0;
        const auto t0 = steady::now();
        if (e.word_command(0x3E, true, w) != 0)
            fail("word read failed");
        ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
        e.transaction_log.clear();
    }
    return spread_of(ms).median;
}

void word_read(int reads)
{
    pty_supply_options opt;
    opt.line_rate = 9600;
    pty_supply supply(supply_config{}, opt);
    const double direct = word_reads_ms(supply.slave_path(), reads);
    const std::string link =
        (std::filesystem::temp_directory_path() / ("spy-bench-" + std::to_string(getpid()))).string();
    auto spy = link_spy::pass_through({supply.slave_path(), link, false, nullptr}, {});
    const double spied = word_reads_ms(link, reads);
    spy->stop();
    std::printf("Bus-timered word read with checksums, 9600-baud line, median of %d (ms)\n", reads);
    std::printf("  without the spy %.2f, through it %.2f: %.4f x (target <= 1.02 x)\n", direct, spied, spied / direct);
}

// An engine session's traffic under a few faults, heard as a tap would, repeated to
// about 20 MB.
void decoder_throughput()
{
    std::vector<line_byte> session;
    for (int fault = 0; fault < 4; ++fault) {
        supply_config cfg;
        if (fault == 1)
            cfg.faults.wrong_checksum = true;
        if (fault == 2)
            cfg.faults.extra_bytes = 3;
        if (fault == 3)
            cfg.faults.wrong_ack_at = 2;
        auto port = std::make_unique<tapped_port>(cfg);
        tapped_port* tap = port.get();
        ovax_protocol e;
        e.attach_port(std::move(port));
        e.connect("COM1");
        for (int i = 0; i < 50; ++i) {
            std::uint16_t w = static_cast<std::uint16_t>(i);
            e.word_command(0x3E, true, w);
            e.word_command(0x20, false, w);
            vbyte block = {'s', 'p', 'y', '!', '!'};
            e.block_command(0x21, false, block, 0);
            e.block_command(0x3F, true, block, 16);
            e.transaction_log.clear();
        }
        const std::int64_t base = session.empty() ? 0 : session.back().t + 1'000'000;
        for (line_byte b : tap->line) {
            b.t += base;
            session.push_back(b);
        }
    }
    const std::int64_t span = session.back().t + 1'000'000;
    const std::size_t target = 20'000'000;
    const std::size_t rounds = target / session.size() + 1;
    // The chunks as the spy reads them: one side's bytes that came together.
    struct chunk {
        stream_side side;
        std::int64_t t;
        vbyte bytes;
    };
    std::vector<chunk> chunks;
    for (std::size_t i = 0; i < session.size();) {
        chunk c{session[i].side, session[i].t, {}};
        while (i < session.size() && session[i].side == c.side && session[i].t == c.t)
            c.bytes.push_back(session[i++].b);
        chunks.push_back(std::move(c));
    }
    std::size_t records = 0, bytes = 0;
    stream_decoder d([&](exchange_record) { ++records; });
    stopwatch watch;
    for (std::size_t r = 0; r < rounds; ++r)
        for (const chunk& c : chunks) {
            d.feed(c.side, c.t + static_cast<std::int64_t>(r) * span, c.bytes);
            bytes += c.bytes.size();
        }
    d.finish();
    const double s = watch.cpu_ms() / 1000.0;
    std::printf("Stream decoder: %zu bytes of mixed traffic into %zu records in %.0f ms CPU: %.1f MB/s "
                "(target >= 10 MB/s)\n",
                bytes, records, watch.cpu_ms(), static_cast<double>(bytes) / 1e6 / s);
}

}  // namespace

int main(int argc, char** argv)
{
    const int bytes = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int reads = argc > 2 ? std::atoi(argv[2]) : 20;
    if (bytes < 1 || reads < 1) {
        std::fprintf(stderr, "usage: spy_bench [BYTES_PER_DIRECTION] [WORD_READS]\n");
        return 2;
    }
    latency(bytes);
    word_read(reads);
    decoder_throughput();
    return 0;
}
