// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/Ovax_proto.h"

// One poll of one register: 12 bytes (packed to 4), so a watch can keep a million of
// them beside their plot.
#pragma pack(push, 4)
struct watch_sample {
    std::int64_t time_us = 0;  // wall clock (µs since 1970) of the exchange's first byte
    std::uint16_t raw = 0;     // the word read; meaningless when the poll failed
    std::uint8_t code = 0;     // the command code polled
    std::int8_t result = 0;    // 0 for a whole word, else the engine's code (err_no_reply for a short reply)
    bool ok() const { return result == 0; }
};
#pragma pack(pop)
static_assert(sizeof(watch_sample) == 12);

// Polls registers on a thread of its own while the engine is otherwise idle. The engine
// is single-threaded: while the poller runs, it owns the engine's turns, and everyone
// else's work (a click in the main window) is handed in as a job that runs between two
// polls. Everything the engine logs and records during the watch, polls and jobs alike,
// waits here in the order it happened until the owner takes it.
//
// Before start() and after stop() the engine belongs to the caller again; while running,
// the caller must not touch it except through submit(). The engine calls its record
// listeners on the thread that runs the exchange: a listener that is not safe to call
// from the polling thread (a window's) unsubscribes for the watch and takes the
// records from take() instead.
class watch_poller {
public:
    struct plan {
        std::vector<std::uint8_t> codes;                // read in this order each cycle
        std::chrono::microseconds interval{1'000'000};  // from one cycle's start to the next
        std::optional<std::uint64_t> cycles;            // stop polling after this many
        // A failed poll on a port whose line has gone (an untimed read on a device that
        // hung up just comes back empty) counts as the device gone and ends the polling.
        bool stop_when_line_gone = false;
    };
    using job = std::function<void(ovax_protocol&)>;

    // What happened since the last take(), oldest first.
    struct batch {
        std::vector<exchange_record> records;
        std::vector<transaction> log;
        bool bus_timers = true;  // the modes the log's transactions were made in
        std::vector<watch_sample> samples;
        std::vector<std::exception_ptr> errors;  // what jobs or polls threw (the device went away)
        std::size_t jobs_done = 0;
        bool stopped_by_error = false;  // the poller ended itself: see errors
        bool empty() const
        {
            return records.empty() && log.empty() && samples.empty() && errors.empty() && jobs_done == 0;
        }
    };

    explicit watch_poller(ovax_protocol& engine);
    ~watch_poller();
    watch_poller(const watch_poller&) = delete;
    watch_poller& operator=(const watch_poller&) = delete;

    // Takes the engine's turns and starts polling. No-op when running.
    void start(plan p);
    // Ends the watch: the exchange in progress is finished, jobs still waiting are run,
    // and the engine is the caller's again when this returns.
    void stop();
    bool running() const { return worker.joinable(); }
    // The polling has ended by itself (its cycles are done, or the device went away);
    // stop() still hands the engine back.
    bool finished() const;

    // Runs the job on the polling thread between two polls, in the order submitted.
    void submit(job j);

    batch take();
    // As take(), but waits up to `timeout` for something to arrive.
    batch wait_take(std::chrono::milliseconds timeout);

    // Called on the polling thread whenever something new waits to be taken (a window
    // posts itself an event from here). Set before start().
    std::function<void()> on_ready;

    // The shortest interval the link allows for the plan: the median over recent cycles
    // of the polls' own exchange times. None before the first full cycle.
    std::optional<std::chrono::microseconds> shortest_interval() const;
    // Cycles completed since start().
    std::uint64_t cycles() const;

private:
    void run();
    void poll_one(std::uint8_t code);
    bool serve_jobs(std::unique_lock<std::mutex>& lock);
    void collect_log();
    void ready();

    ovax_protocol& engine;
    plan current;
    std::thread worker;
    mutable std::mutex mutex;
    std::condition_variable wake;     // stop, a job, or the next cycle
    std::condition_variable arrived;  // something waits to be taken
    bool stopping = false;
    bool done = false;
    std::deque<job> jobs;
    batch pending;
    subscription records;
    std::optional<exchange_record> last_record;  // the record of the poll just made (worker only)
    std::deque<std::int64_t> cycle_times;        // µs, the last few cycles
    std::uint64_t cycles_done = 0;
};
