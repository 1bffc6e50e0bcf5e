// SPDX-License-Identifier: GPL-3.0-or-later
// A supply on a terminal server beside the same supply on a local pseudo-terminal: the
// same exchanges through ser2net on loopback (RFC 2217 and raw TCP) and through the
// local port, interleaved so that the machine's load falls on all of them alike. Every
// supply is ovax-sim on a line paced at 9600 baud 8N1.
//
// Usage: net_bench [REPETITIONS] [--unpaced]   (default 30; --unpaced: bytes as fast as
// they come, which shows the network's own cost beside no line time at all)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/Port_open.h"
#include "protocol/Ovax_proto.h"
#include "tests/port/Ser2net_server.h"

namespace {

// Whether ovax-sim paces its line at 9600 baud (else bytes pass as fast as they come).
bool paced = true;

struct path {
    const char* label;
    std::unique_ptr<ser2net_server> server;
    std::string name;
    ovax_protocol engine;
    std::vector<double> ms;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One exchange kind through the three paths, interleaved; prints its row.
void measure(const char* what, bool timers, const std::function<int(ovax_protocol&)>& op, int repetitions, bool& within)
{
    std::vector<std::string> args;
    if (paced)
        args = {"--line-rate", "9600"};
    if (!timers)
        args.insert(args.end(), {"--mode", "untimed"});
    path paths[3] = {{"local", nullptr, {}, {}, {}}, {"rfc2217", nullptr, {}, {}, {}}, {"tcp", nullptr, {}, {}, {}}};
    for (int i = 0; i < 3; ++i) {
        paths[i].server = std::make_unique<ser2net_server>(args);
        if (!paths[i].server->failure().empty()) {
            std::fprintf(stderr, "net_bench: %s\n", paths[i].server->failure().c_str());
            std::exit(1);
        }
    }
    paths[0].name = paths[0].server->device_link();
    paths[1].name = paths[1].server->rfc2217_name();
    paths[2].name = paths[2].server->tcp_name();
    for (path& p : paths) {
        p.engine.set_modes(timers, timers);
        if (!p.engine.connect(p.name)) {
            std::fprintf(stderr, "net_bench: no supply through %s\n", p.name.c_str());
            std::exit(1);
        }
    }
    for (int r = 0; r < repetitions; ++r) {
        for (path& p : paths) {
            const auto t0 = std::chrono::steady_clock::now();
            const int code = op(p.engine);
            const auto t1 = std::chrono::steady_clock::now();
            if (code != 0) {
                std::fprintf(stderr, "net_bench: %s through %s failed (code %d)\n", what, p.name.c_str(), code);
                std::exit(1);
            }
            p.engine.transaction_log.clear();
            p.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    const double local = median(paths[0].ms);
    for (int i = 1; i < 3; ++i) {
        const double ratio = median(paths[i].ms) / local;
        within = within && ratio <= 1.05;
        std::printf("%-28s %-8s %9.2f %9.2f %7.3f %7s\n", what, paths[i].label, local, median(paths[i].ms), ratio,
                    ratio <= 1.05 ? "<= 1.05" : "OVER");
    }
}

} // namespace

int main(int argc, char** argv)
{
    int repetitions = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--unpaced")
            paced = false;
        else
            repetitions = std::max(1, std::atoi(argv[i]));
    }
    if (ser2net_server::program().empty()) {
        std::fprintf(stderr, "net_bench: ser2net is not installed (scripts/deps.sh installs it)\n");
        return 1;
    }
    std::printf("Through ser2net on loopback vs a local pseudo-terminal, ovax-sim %s, "
                "%d interleaved repetitions, medians in ms\n",
                paced ? "--line-rate 9600" : "unpaced", repetitions);
    std::printf("%-28s %-8s %9s %9s %7s %7s\n", "exchange", "via", "local", "network", "ratio", "target");
    bool within = true;
    const auto word_read = [](ovax_protocol& e) {
        std::uint16_t w = 0;
        return e.word_command(0x3E, true, w);
    };
    measure("word read 0x3E, untimed", false, word_read, repetitions, within);
    measure("word read 0x3E, bus-timered", true, word_read, repetitions, within);
    measure(
        "block read 0x3F, 16 bytes", true,
        [](ovax_protocol& e) {
            vbyte b;
            return e.block_command(0x3F, true, b, 16);
        },
        repetitions, within);
    return within ? 0 : 2;
}
