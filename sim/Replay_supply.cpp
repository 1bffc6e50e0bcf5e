// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Replay_supply.h"

#include <algorithm>
#include <tuple>

// Plays recorded exchanges back to a host by following, byte by byte, the records that still fit
// what it sent. The constructor turns exchanges into records made of steps, a host byte with its
// answer; receive passes bytes to take_step, which narrows the frame's candidates and queues
// answers through emit. A frame closes in finish or give_up, reached from a byte or from advance
// once frame_deadline has passed. receive and take_answers raise the time to clock and run advance
// first, so a frame that has already run out is closed before the new byte is matched.
replay_supply::replay_supply(const std::vector<replay_exchange>& exchanges,
                             unknown_request unknown)
    : on_unknown(std::move(unknown))
{
    for (const replay_exchange& ex : exchanges) {
        if (ex.stray) {
            // They were waiting when the next exchange began: they follow the one before.
            if (!records.empty())
                records.back().tail.insert(records.back().tail.end(), ex.after.begin(), ex.after.end());
            continue;
        }
        // A count larger than sent is cut down here, or the subtraction below would wrap round.
        const std::size_t syncs = std::min(ex.recovery_cycles, ex.sent.size());
        const std::size_t frame_len = ex.sent.size() - syncs;
        record r;
        r.bus_timers = ex.bus_timers;
        for (std::size_t i = 0; i < frame_len; ++i) {
            step s{ex.sent[i], {}};
            if (ex.bus_timers && i < ex.answers.size())
                s.out = {ex.answers[i]};
            r.steps.push_back(std::move(s));
        }
        // Must come before the sync steps are added: the reply belongs to the last frame byte, not
        // to a sync byte.
        if (!ex.bus_timers && !r.steps.empty())
            r.steps.back().out = ex.answers;

        const std::size_t recovered = std::min(ex.recovery_bytes, ex.after.size());
        auto next = ex.after.begin();
        for (std::size_t k = 0; k < syncs; ++k) {
            // The record keeps how many bytes the recovery got, not which sync byte got
            // them: an even share each (one sync byte takes them all, the usual case).
            const std::size_t share = recovered / syncs + (k < recovered % syncs ? 1 : 0);
            // 5 recovered bytes over 2 sync bytes give shares of 3 and 2, so next stops exactly
            // where the tail begins.
            r.steps.push_back({ex.sent[frame_len + k], sim_bytes(next, next + static_cast<std::ptrdiff_t>(share))});
            next += static_cast<std::ptrdiff_t>(share);
        }
        r.tail.assign(next, ex.after.end());
        if (syncs > 0)
            r.tail_delay = r.steps.back().out.empty() ? after_silent_recovery : after_answered_recovery;
        if (!r.steps.empty())
            records.push_back(std::move(r));
    }
}

void replay_supply::receive(std::uint8_t b, sim_time at)
{
    at = std::max(at, clock);
    advance(at);
    clock = at;
    if (!frame.open) {
        start_frame(b, at);
        return;
    }
    frame.last_in = at;
    if (frame.unknown) {
        hear_unknown(b);
        return;
    }
    if (take_step(b, at))
        return;
    if (frame.complete) {
        // A recorded exchange ended here after all; this byte begins the next.
        finish(at);
        // finish has queued the held reply and cleared the frame, so b is matched against the full
        // set of records again.
        start_frame(b, at);
        return;
    }
    frame.heard.push_back(b);
    frame.unknown = true;
}

void replay_supply::start_frame(std::uint8_t b, sim_time at)
{
    frame = {};
    frame.open = true;
    frame.last_in = at;
    frame.candidates.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        frame.candidates[i] = i;
    if (!take_step(b, at)) {
        frame.heard = {b};
        frame.unknown = true;
    }
}

// Returns false with the frame untouched, so receive can still finish the record chosen by the
// byte before. heard holds the bytes matched so far, and its size is therefore the index of the
// step to compare.
bool replay_supply::take_step(std::uint8_t b, sim_time at)
{
    const std::size_t j = frame.heard.size();
    std::vector<std::size_t> alike;
    for (std::size_t c : frame.candidates)
        if (records[c].steps.size() > j && records[c].steps[j].in == b)
            alike.push_back(c);
    if (alike.empty())
        return false;

    // alike is not empty here, so records is not either and the remainder is defined.
    const bool expected_mode = records[next_expected % records.size()].bus_timers;
    // The order is mode, then fewest plays, then lowest index. Two equal records with plays 0 and
    // 0 give the first, 1 and 0 the second, 1 and 1 the first again.
    const std::size_t best = *std::min_element(alike.begin(), alike.end(), [&](std::size_t x, std::size_t y) {
        return std::make_tuple(records[x].bus_timers != expected_mode, records[x].plays, x) <
               std::make_tuple(records[y].bus_timers != expected_mode, records[y].plays, y);
    });
    const record& r = records[best];
    const sim_bytes& out = r.steps[j].out;
    const bool complete = r.steps.size() == j + 1;
    const bool longer = std::any_of(alike.begin(), alike.end(), [&](std::size_t c) { return records[c].steps.size() > j + 1; });

    frame.heard.push_back(b);
    frame.chosen = best;
    frame.complete = complete;
    // A reply held for a shorter record is dropped once a further byte fits a longer one.
    frame.deferred.clear();
    if (complete && longer && !r.bus_timers) {
        // An untimed host sends its whole frame at once: a byte more may still come.
        frame.deferred = out;
        frame.candidates = std::move(alike);
    } else {
        emit(out, at);
        // What the host heard decides what it does next: only exchanges that answered
        // the same way go on.
        frame.candidates.clear();
        for (std::size_t c : alike)
            if (records[c].steps[j].out == out)
                frame.candidates.push_back(c);
        if (complete && !longer)
            finish(at);
    }
    return true;
}

void replay_supply::finish(sim_time at)
{
    // plays goes up only here, so a request abandoned part-way uses up none of its replies.
    record& r = records[frame.chosen];
    ++r.plays;
    next_expected = (frame.chosen + 1) % records.size();
    emit(frame.deferred, at);
    emit(r.tail, at + r.tail_delay);
    frame = {};
}

void replay_supply::hear_unknown(std::uint8_t b)
{
    // When 300 bytes come and the first already fits no record, heard ends with 256, unnamed with
    // 44, and give_up reports 300.
    if (frame.heard.size() < max_named)
        frame.heard.push_back(b);
    else
        ++frame.unnamed;
}

void replay_supply::give_up()
{
    if (on_unknown)
        on_unknown(frame.heard, frame.heard.size() + frame.unnamed);
    frame = {};
}

std::optional<sim_time> replay_supply::frame_deadline() const
{
    if (!frame.open)
        return std::nullopt;
    if (frame.complete && !frame.unknown)
        return frame.last_in + (records[frame.chosen].bus_timers ? timed_settle : untimed_settle);
    return frame.last_in + given_up;
}

void replay_supply::advance(sim_time now)
{
    const std::optional<sim_time> due = frame_deadline();
    if (!due || *due > now)
        return;
    // finish gets the due time, not now, so the times of the answers do not depend on how late the
    // caller looks.
    if (frame.complete && !frame.unknown)
        finish(*due);
    else
        give_up();
}

void replay_supply::emit(const sim_bytes& bytes, sim_time at)
{
    // Kept in order of due time; a later frame's answers may fall before a delayed tail.
    auto pos = std::upper_bound(answers.begin(), answers.end(), at,
                                [](sim_time t, const supply_answer& a) { return t < a.due; });
    std::vector<supply_answer> add;
    for (std::uint8_t b : bytes)
        add.push_back({b, at});
    answers.insert(pos, add.begin(), add.end());
}

std::vector<supply_answer> replay_supply::take_answers(sim_time now, std::size_t max)
{
    now = std::max(now, clock);
    advance(now);
    clock = now;
    std::size_t n = 0;
    while (n < answers.size() && n < max && answers[n].due <= now)
        ++n;
    std::vector<supply_answer> out(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(n));
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<sim_time> replay_supply::next_deadline() const
{
    std::optional<sim_time> d = frame_deadline();
    if (!answers.empty() && (!d || answers.front().due < *d))
        d = answers.front().due;
    return d;
}
