// SPDX-License-Identifier: GPL-3.0-or-later
// ovax-sim: a simulated OVAX supply on a pseudo-terminal.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <iostream>
#include <variant>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "sim/Eeprom_file.h"
#include "sim/Pty_supply.h"
#include "sim/Replay_supply.h"
#include "sim/Sim_options.h"
#include "trace/Capture_file.h"

namespace {

// Runs a simulated supply, or the replay of a capture, on a pseudo-terminal until a signal ends
// it. The main thread parses the options, picks the peer, prints the device path and then sleeps
// in sigwait, while the server thread inside pty_supply does the serving. A hang-up on that thread
// also reaches the main thread as a signal, so there is a single place to wait. The signals have
// to be blocked before the server is created.
constexpr int exit_usage = sim_exit_usage;

// Leaves through std::exit, which does not unwind main's locals. That suits its use from
// load_replay, which runs before the server and its link exist.
[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "ovax-sim: %s\nTry 'ovax-sim --help' for more information.\n", message.c_str());
    std::exit(exit_usage);
}

sim_bytes to_sim(const vbyte& v)
{
    return sim_bytes(v.begin(), v.end());
}

// The recorded exchanges, or exit 2 with the reader's message naming the bad line.
std::vector<replay_exchange> load_replay(const std::string& path)
{
    const capture_contents c = open_capture(path);
    // A supply played from part of a session would answer as though the rest never
    // happened: a capture that does not read to its end is not played at all.
    if (!c.ok()) {
        const std::size_t n = c.records.size();
        usage_error(path + ": " + c.problem +
                    (n == 0   ? std::string()
                     : n == 1 ? std::string("; the exchange before it is not replayed either")
                              : "; none of the " + std::to_string(n) + " exchanges before it is replayed"));
    }
    std::vector<replay_exchange> out;
    out.reserve(c.records.size());
    for (const exchange_record& r : c.records) {
        replay_exchange ex;
        ex.bus_timers = r.bus_timers;
        ex.stray = r.op == exchange_op::stray;
        ex.sent = to_sim(r.bytes.first);
        ex.answers = to_sim(r.bytes.second);
        ex.after = to_sim(r.bytes.third);
        ex.recovery_cycles = r.recovery_cycles;
        ex.recovery_bytes = r.recovery_bytes;
        out.push_back(std::move(ex));
    }
    return out;
}

std::string hex_bytes(const sim_bytes& bytes)
{
    std::string text;
    char hex[4];
    for (std::uint8_t b : bytes) {
        // Two digits and the terminating zero take three of the four bytes.
        std::snprintf(hex, sizeof hex, "%02X", b);
        if (!text.empty())
            text += ' ';
        text += hex;
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // The parser returns either settings to run with or an exit status, in which case nothing is
    // started.
    auto parsed = parse_sim_command_line(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    sim_settings& s = std::get<sim_settings>(parsed);

    // Signals are taken by sigwait below; the server thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    // Left unblocked, SIGINT or SIGTERM would end the process by default, before stop() could
    // remove the link.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, losing the reader of the output makes a write fail instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (s.trace)
        s.line.trace = [](const trace_entry& e) {
            std::printf("%s\n", format_trace(e).c_str());
            // Flushed line by line so that a reader on a pipe sees the trace as it happens.
            std::fflush(stdout);
        };
    // The hang-up is reported to the waiting main thread like a signal.
    s.line.on_hang_up = [] { kill(getpid(), SIGUSR1); };

    std::unique_ptr<simulated_peer> peer;
    if (!s.replay.empty())
        peer = std::make_unique<replay_supply>(load_replay(s.replay), [](const sim_bytes& heard, std::size_t count) {
            std::string more;
            // The count may exceed the bytes handed over: 16 bytes heard with a count of 20 adds
            // "and 4 bytes more".
            if (count > heard.size())
                more = " and " + std::to_string(count - heard.size()) + " bytes more";
            std::fprintf(stderr, "ovax-sim: not in the capture, left unanswered: %s%s\n", hex_bytes(heard).c_str(),
                         more.c_str());
        });
    else
        peer = std::make_unique<simulated_supply>(s.supply);

    try {
        pty_supply supply(std::move(peer), s.line);
        std::printf("%s\n", supply.slave_path().c_str());
        // A script reading the path through a pipe would otherwise wait on a full buffer.
        std::fflush(stdout);
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        if (sig == SIGUSR1)
            std::fprintf(stderr, "ovax-sim: hung up after %llu bytes\n",
                         static_cast<unsigned long long>(s.supply.faults.hang_up_after));
        // Joins the server thread and removes the link before the program exits.
        supply.stop();
    } catch (const link_error& e) {
        std::fprintf(stderr, "ovax-sim: %s\n", e.what());
        return exit_usage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ovax-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
