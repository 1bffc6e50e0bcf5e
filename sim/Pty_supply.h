// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/Simulated_supply.h"

// One byte on the simulated line, for a trace. ms counts from the server's start.
struct trace_entry {
    double ms;
    bool from_host;
    std::uint8_t byte;
};

// "    12.345 ms  Host: <0x13>" for a byte in, "    12.400 ms  PSU : [0x00]" for one
// out: the brackets and hex form of the tool's own monitor.
std::string format_trace(const trace_entry& e);

struct pty_supply_options {
    // A symbolic link to the device, made at start and removed at stop (empty: none).
    std::string link;
    // Bits per second of an 8N1 line whose byte times are kept in both directions
    // (10 bits a byte: about 1.04 ms at 9600); 0 passes bytes as fast as they come.
    long line_rate = 0;
    // Called on the server's thread for every byte in and out.
    std::function<void(const trace_entry&)> trace;
    // Called on the server's thread once the supply has hung up.
    std::function<void()> on_hang_up;
};

// The link could not be made (the path exists, or its folder does not).
class link_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Serves a simulated_supply (or another simulated_peer) on a new pseudo-terminal from a background thread. The host
// opens slave_path() like any serial device. The slave is raw from the start and held
// open by the server, so a host may come and go: when it closes mid-frame the frame
// simply ends on silence. When the supply hangs up, the server closes the device and
// the host sees the line gone.
class pty_supply {
public:
    // Throws std::runtime_error when no pseudo-terminal can be made, link_error when
    // the link cannot.
    explicit pty_supply(supply_config cfg, pty_supply_options opt = {});
    // Serves another kind of peer (a replay of a capture); with_supply is then not
    // available.
    explicit pty_supply(std::unique_ptr<simulated_peer> peer, pty_supply_options opt = {});
    ~pty_supply();
    pty_supply(const pty_supply&) = delete;
    pty_supply& operator=(const pty_supply&) = delete;

    const std::string& slave_path() const { return slave; }
    const std::string& link_path() const { return options.link; }
    // Ends the server and waits for it; idempotent.
    void stop();
    bool hung_up() const { return hang_up_seen.load(); }

    // Runs f on the simulated supply with the server held off, for set-up and
    // inspection. Only for a server made from a supply_config.
    template <class F>
    auto with_supply(F&& f)
    {
        if (!model)
            throw std::logic_error("this server does not serve a simulated_supply");
        std::lock_guard<std::mutex> lock(mutex);
        return f(*model);
    }

private:
    // A byte with the time its last bit is on the far side of the paced line.
    struct line_byte {
        std::uint8_t byte;
        sim_time at;
    };
    // What the supply left to wait for after a turn.
    struct turn {
        std::optional<sim_time> deadline;
        bool hung = false;
    };

    void run();
    sim_time now_us() const;
    sim_time on_line(sim_time ready, sim_time& line_free) const;
    turn feed_supply(sim_time now);
    void write_due(sim_time now);
    void pass_on_traces();
    void hang_up();
    std::optional<sim_time> next_wake(std::optional<sim_time> supply_deadline) const;
    bool wait_for_line(std::optional<sim_time> wake_at);
    void take_incoming();
    void close_device();

    std::unique_ptr<simulated_peer> peer;
    simulated_supply* model = nullptr;  // peer, when it is the model
    pty_supply_options options;
    std::mutex mutex;
    std::string slave;
    int master = -1;
    int slave_keep = -1;  // our own hold on the slave: keeps it raw and never hung up
    int wake = -1;        // eventfd that ends the server
    bool link_made = false;
    std::atomic<bool> hang_up_seen{false};

    // The server thread's own, touched by nothing else.
    std::chrono::steady_clock::time_point start;
    sim_time byte_time = 0;           // of the paced line; 0 when not paced
    std::deque<line_byte> incoming;   // read, but still on the line
    std::deque<line_byte> outgoing;   // answered, waiting for their time on the line
    sim_time in_free = 0;             // when each direction of the line is free again
    sim_time out_free = 0;
    std::vector<trace_entry> traces;  // passed on outside the lock

    std::thread server;
};
