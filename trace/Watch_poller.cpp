// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Watch_poller.h"

#include <algorithm>

namespace {

using steady = std::chrono::steady_clock;

// Enough cycles for a steady median, few enough to follow a change of modes.
constexpr std::size_t cycles_kept = 31;

}  // namespace

watch_poller::watch_poller(ovax_protocol& e) : engine(e)
{}

watch_poller::~watch_poller()
{
    stop();
}

void watch_poller::start(plan p)
{
    if (running())
        return;
    current = std::move(p);
    if (current.interval.count() < 0)
        current.interval = std::chrono::microseconds(0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        done = false;
        cycle_times.clear();
        cycles_done = 0;
    }
    // Records reach the owner through take(), on its own thread, in order with the log.
    records = engine.subscribe_records([this](const exchange_record& r) {
        last_record = r;
        std::lock_guard<std::mutex> lock(mutex);
        pending.records.push_back(r);
    });
    worker = std::thread([this] { run(); });
}

void watch_poller::stop()
{
    if (!running())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
    // Jobs that came after the polling ended by itself run here, still in order and
    // still reported through take().
    std::unique_lock<std::mutex> lock(mutex);
    serve_jobs(lock);
    lock.unlock();
    records.reset();
}

void watch_poller::submit(job j)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(j));
    }
    wake.notify_all();
}

watch_poller::batch watch_poller::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    batch out = std::move(pending);
    pending = batch{};
    pending.bus_timers = out.bus_timers;
    return out;
}

watch_poller::batch watch_poller::wait_take(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, timeout, [this] { return !pending.empty() || done; });
    }
    return take();
}

std::optional<std::chrono::microseconds> watch_poller::shortest_interval() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (cycle_times.empty())
        return std::nullopt;
    std::vector<std::int64_t> v(cycle_times.begin(), cycle_times.end());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return std::chrono::microseconds(v[v.size() / 2]);
}

bool watch_poller::finished() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

std::uint64_t watch_poller::cycles() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cycles_done;
}

void watch_poller::ready()
{
    arrived.notify_all();
    if (on_ready)
        on_ready();
}

// Moves what the engine logged into the batch. Worker thread, lock not held.
void watch_poller::collect_log()
{
    bool timers = true, sums = true;
    engine.get_modes(timers, sums);
    std::lock_guard<std::mutex> lock(mutex);
    pending.bus_timers = timers;
    while (!engine.transaction_log.empty()) {
        pending.log.push_back(std::move(engine.transaction_log.front()));
        engine.transaction_log.pop_front();
    }
}

// Runs the jobs waiting, each with the lock released. False when the poller should end.
bool watch_poller::serve_jobs(std::unique_lock<std::mutex>& lock)
{
    while (!jobs.empty()) {
        job j = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        std::exception_ptr failure;
        try {
            j(engine);
        } catch (...) {
            failure = std::current_exception();
        }
        collect_log();
        lock.lock();
        ++pending.jobs_done;
        if (failure)
            pending.errors.push_back(failure);
        lock.unlock();
        ready();
        lock.lock();
    }
    return !stopping;
}

void watch_poller::poll_one(std::uint8_t code)
{
    last_record.reset();
    const std::optional<std::uint16_t> word = engine.read_word(code);
    watch_sample s;
    s.code = code;
    s.raw = word.value_or(0);
    s.result = word                            ? std::int8_t{err_none}
               : engine.last_error != err_none ? engine.last_error
                                               : std::int8_t{err_no_reply};
    // The exchange's own time when its record came, else the time now.
    s.time_us =
        last_record
            ? last_record->start_us
            : std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    const bool line_gone = !word && current.stop_when_line_gone && engine.attached_port() &&
                           engine.attached_port()->line_gone();
    if (line_gone)
        s.result = err_no_port;
    collect_log();
    std::lock_guard<std::mutex> lock(mutex);
    pending.samples.push_back(s);
    if (line_gone) {
        pending.stopped_by_error = true;
        stopping = true;
    }
}

void watch_poller::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    auto next = steady::now();
    while (!stopping) {
        std::int64_t cycle_us = 0;
        bool whole_cycle = true;
        for (std::uint8_t code : current.codes) {
            if (!serve_jobs(lock)) {
                whole_cycle = false;
                break;
            }
            lock.unlock();
            std::exception_ptr failure;
            try {
                poll_one(code);
            } catch (...) {
                failure = std::current_exception();
            }
            if (last_record)
                cycle_us += last_record->end_us;
            ready();
            lock.lock();
            if (failure) {
                // Only a vanished device gets here: polling it again would fail the same way.
                pending.errors.push_back(failure);
                pending.stopped_by_error = true;
                stopping = true;
                whole_cycle = false;
                break;
            }
        }
        if (whole_cycle && !current.codes.empty()) {
            cycle_times.push_back(cycle_us);
            if (cycle_times.size() > cycles_kept)
                cycle_times.pop_front();
            ++cycles_done;
            if (current.cycles && cycles_done >= *current.cycles)
                stopping = true;
        }
        if (stopping)
            break;
        // The next cycle starts an interval after this one's start; one that is late
        // starts at once, without a burst to catch up.
        next = std::max(next + current.interval, steady::now());
        while (!stopping) {
            if (!serve_jobs(lock))
                break;
            if (steady::now() >= next)
                break;
            wake.wait_until(lock, next, [this] { return stopping || !jobs.empty(); });
            if (steady::now() >= next && jobs.empty())
                break;
        }
    }
    // Jobs handed in before the stop still run: a click is never lost.
    stopping = false;
    serve_jobs(lock);
    stopping = true;
    done = true;
    lock.unlock();
    ready();
}
