// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Stream_decoder.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "port/Ovax_com.h"
#include "port/Ovax_com_except.h"
#include "port/Port_timing.h"
#include "protocol/Commands.h"
#include "protocol/Frame_rules.h"

namespace {

using frame_rules::end_byte;
constexpr std::uint8_t sync_byte = ovax_com::sync_byte;
// The serial port's read time-outs, which pace a recovery's cycles.
constexpr std::int64_t between_bytes_us = std::chrono::microseconds(port_timing::interval).count();
constexpr std::int64_t cycle_read_us =
    std::chrono::microseconds(port_timing::total_per_byte * port_timing::resync_read + port_timing::total_constant)
        .count();

bool is_read(std::uint8_t address_byte)
{
    return (address_byte & 1) != 0;
}
bool write_answer_ok(std::size_t offset, std::uint8_t a)
{
    return frame_rules::judge_ack(false, offset, a) != frame_rules::ack_state::wrong;
}
bool read_ack_ok(std::uint8_t a)
{
    return frame_rules::judge_ack(true, 0, a) != frame_rules::ack_state::wrong;
}
// A read's placeholders hold their own offset.
std::uint8_t placeholder(std::size_t offset)
{
    return static_cast<std::uint8_t>(offset & 0xFF);
}
std::uint8_t checksum(bool crc, const vbyte& bytes)
{
    return frame_rules::checksum(bytes, crc);
}

bool is_word_command(std::uint8_t cmd)
{
    return cmd == ovax_cmd::modes || cmd == ovax_cmd::firmware || cmd == ovax_cmd::eeprom_select ||
           cmd == ovax_cmd::eeprom_data;
}

exchange_op word_op(bool read, std::uint8_t cmd)
{
    if (!read && cmd == ovax_cmd::eeprom_select)
        return exchange_op::eeprom_select;
    if (cmd == ovax_cmd::eeprom_data)
        return read ? exchange_op::eeprom_word_read : exchange_op::eeprom_word_write;
    return read ? exchange_op::word_read : exchange_op::word_write;
}

exchange_op block_op(bool read, std::uint8_t cmd, std::size_t length)
{
    if (read && cmd == ovax_cmd::identification && length == ovax_cmd::identification_length)
        return exchange_op::identification;
    return read ? exchange_op::block_read : exchange_op::block_write;
}

std::int32_t clamp32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

std::uint16_t clamp16(std::size_t v)
{
    return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF));
}

enum class phase : std::uint8_t {
    empty,
    stray,    // supply bytes with no frame open
    sync,     // sync bytes that open no frame (a client's link recovery on open)
    lone,     // one host byte, not answered yet: the mode is not told yet
    timed,    // a bus-timered frame
    untimed,  // an untimed frame: the host's burst, then the reply
};

}  // namespace

struct stream_decoder::state {
    phase ph = phase::empty;
    vbyte first, second, third;
    std::vector<std::int64_t> answer_times;  // of second's bytes
    std::int64_t start = 0;
    std::int64_t last = 0;
    std::int64_t request_done = -1;

    // Bus-timered frame.
    std::size_t handed = 0;        // frame bytes handed over, each to be answered
    bool ended = false;            // read: end byte sent; write: stopped, or answered wrongly
    std::size_t after_end = 0;     // supply bytes since the end byte
    std::int8_t error = err_none;  // what the answers broke, before any recovery
    std::size_t sync = 0;          // sync bytes of a recovery
    std::size_t recovery_bytes = 0;
    // The answer to the latest sync byte: up to 5 bytes, the first within a 5-byte read's
    // time-out of the sync byte, each later one within the 20 ms between bytes.
    std::size_t cycle_bytes = 0;
    std::int64_t cycle_last = 0;
    bool cycle_started = false;

    void sync_sent(std::int64_t t)
    {
        ++sync;
        cycle_bytes = 0;
        cycle_last = t;
        cycle_started = false;
    }
    void recovery_answer(std::int64_t t, std::uint8_t b)
    {
        third.push_back(b);
        const std::int64_t window = cycle_started ? between_bytes_us : cycle_read_us;
        if (cycle_bytes < 5 && t - cycle_last <= window) {
            ++recovery_bytes;
            ++cycle_bytes;
            cycle_last = t;
            cycle_started = true;
        }
    }

    // What the traffic has shown so far.
    std::optional<bool> crc_seen;   // from an identification block
    std::optional<bool> crc_guess;  // from a checksum that held under one kind only
    std::optional<bool> timed_seen;
    std::optional<std::uint8_t> address;  // of the last frame the supply answered, read bit clear
    int eeprom = -1;
    std::uint64_t number = 0;

    bool crc() const { return crc_seen.value_or(crc_guess.value_or(true)); }
    bool could_start_frame(std::uint8_t b) const { return b == sync_byte || !address || (b & 0xFE) == *address; }

    void reset()
    {
        ph = phase::empty;
        first.clear();
        second.clear();
        third.clear();
        answer_times.clear();
        request_done = -1;
        handed = 0;
        ended = false;
        after_end = 0;
        error = err_none;
        sync = 0;
        recovery_bytes = 0;
        cycle_bytes = 0;
        cycle_started = false;
    }

    // Answers beyond the bytes handed over came unasked: they go after the answers.
    void move_surplus()
    {
        if (second.size() <= handed)
            return;
        const auto from = static_cast<std::ptrdiff_t>(handed);
        third.insert(third.begin(), second.begin() + from, second.end());
        second.erase(second.begin() + from, second.end());
        answer_times.erase(answer_times.begin() + from, answer_times.end());
    }

    void start_sync()
    {
        move_surplus();
        recovery_bytes = third.size();
        ph = phase::timed;
    }

    // The checksum kind that makes check equal the checksum of covered, if one does:
    // the kind the traffic has shown is tried first.
    std::optional<bool> kind_that_holds(const vbyte& covered, std::uint8_t check) const
    {
        const bool preferred = crc();
        if (checksum(preferred, covered) == check)
            return preferred;
        if (checksum(!preferred, covered) == check)
            return !preferred;
        return std::nullopt;
    }

    // A bus-timered word read with checksums, A C 02 03, whose fourth answer is not the
    // checksum of the address, the command and the two data bytes.
    bool read_checksum_fails() const
    {
        if (first.size() != 4 || second.size() != 4 || handed != 4 || first[2] != 0x02 || first[3] != 0x03)
            return false;
        return !kind_that_holds({first[0], first[1], second[1], second[2]}, second[3]);
    }
};

stream_decoder::stream_decoder(record_sink sink_, stream_decoder_timing timing_)
    : sink(std::move(sink_)), timing(timing_), s(std::make_unique<state>())
{}

stream_decoder::~stream_decoder() = default;

bool stream_decoder::crc_checksum() const
{
    return s->crc();
}

std::optional<std::int64_t> stream_decoder::deadline() const
{
    if (s->ph == phase::empty)
        return std::nullopt;
    return s->last + timing.idle_us;
}

void stream_decoder::idle(std::int64_t now_us)
{
    if (s->ph != phase::empty && now_us - s->last >= timing.idle_us)
        close();
}

void stream_decoder::finish()
{
    if (s->ph != phase::empty)
        close();
}

void stream_decoder::feed(stream_side side, std::int64_t time_us, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        byte(side, time_us, data[i]);
}

void stream_decoder::byte(stream_side side, std::int64_t t, std::uint8_t b)
{
    state& st = *s;
    idle(t);
    if (side == stream_side::supply) {
        if (st.ph == phase::empty) {
            st.ph = phase::stray;
            st.start = t;
        }
        st.last = t;
        switch (st.ph) {
        case phase::stray: st.third.push_back(b); return;
        case phase::sync: st.recovery_answer(t, b); return;
        case phase::lone: st.ph = phase::timed; [[fallthrough]];
        case phase::timed:
            if (st.sync > 0) {
                st.recovery_answer(t, b);
            } else if (st.ended && is_read(st.first[0])) {
                st.third.push_back(b);
                ++st.after_end;
            } else if (st.ended) {
                st.third.push_back(b);
            } else {
                st.second.push_back(b);
                st.answer_times.push_back(t);
                // A write's answer that breaks the rules, or stops it, ends the frame.
                const std::size_t at = st.second.size() - 1;
                if (!is_read(st.first[0]) && at < st.handed) {
                    if (!write_answer_ok(at, b)) {
                        st.error = err_ack;
                        st.ended = true;
                    } else if (frame_rules::write_stopped_at(at, b)) {
                        st.ended = true;
                    }
                } else if (is_read(st.first[0]) && at == 0 && !read_ack_ok(b)) {
                    st.error = err_ack;
                }
            }
            return;
        case phase::untimed:
            st.second.push_back(b);
            st.answer_times.push_back(t);
            return;
        case phase::empty: return;
        }
        return;
    }

    // A host byte: it goes on with what is open, or starts something new.
    const std::int64_t gap = t - st.last;
    bool goes_on = false;
    switch (st.ph) {
    case phase::empty:
    case phase::stray: break;
    case phase::sync: goes_on = b == sync_byte; break;
    case phase::lone:
        // Unanswered: a recovery after the time-out, or the rest of an untimed frame.
        goes_on = b == sync_byte || gap < timing.frame_gap_us;
        if (goes_on && b == sync_byte) {
            st.ph = phase::timed;
            st.error = err_timeout;
        } else if (goes_on) {
            st.ph = phase::untimed;
        }
        break;
    case phase::untimed: goes_on = st.second.empty() && gap < timing.frame_gap_us; break;
    case phase::timed: {
        const bool read = is_read(st.first[0]);
        if (st.sync > 0) {
            goes_on = b == sync_byte;
            break;
        }
        if (st.second.size() < st.handed) {
            // The last byte went unanswered: only a recovery belongs to this frame.
            goes_on = b == sync_byte;
            if (goes_on)
                st.error = err_timeout;
            break;
        }
        if (read) {
            if (st.ended) {
                // 0xFF at offsets 255, 511, ... is also the placeholder: one answer and
                // then the next placeholder show that it was.
                const std::size_t at = st.first.size() - 1;
                if ((at & 0xFF) == 0xFF && st.after_end == 1 && b == placeholder(at + 1) &&
                    st.second.size() == st.handed) {
                    st.ended = false;
                    st.handed = at + 1;
                    st.second.push_back(st.third.back());
                    st.answer_times.push_back(st.last);
                    st.third.pop_back();
                    st.after_end = 0;
                    goes_on = true;
                    st.first.push_back(b);
                    ++st.handed;
                    st.request_done = t;
                    st.last = t;
                    return;
                }
                if ((at & 0xFF) == 0xFF && st.after_end == 0 && b == sync_byte) {
                    // That placeholder went unanswered: the host recovers from the time-out.
                    st.ended = false;
                    st.handed = at + 1;
                    st.error = err_timeout;
                    goes_on = true;
                }
                break;
            }
            if (st.error != err_none) {
                goes_on = b == sync_byte;
                break;
            }
            // A wrong placeholder soon after the answer still belongs here, as bytes that
            // make no frame; after a silence it starts something new.
            goes_on = st.handed < 2 || b == end_byte || b == placeholder(st.handed) || b == sync_byte ||
                      gap < timing.frame_gap_us;
            // A recovery right after a word read's fourth answer: the checksum failed.
            if (b == sync_byte && b != placeholder(st.handed) && st.read_checksum_fails())
                st.error = err_crc;
            break;
        }
        if (st.ended) {
            goes_on = st.error != err_none && b == sync_byte;
            break;
        }
        // A write's length shows only in the bytes that follow: a pause ends it, unless
        // the byte after the pause could not start a frame (a busy client may pause).
        goes_on = st.second.size() == st.handed &&
                  (gap < timing.frame_gap_us || (gap < timing.idle_us && !st.could_start_frame(b)));
        break;
    }
    }

    if (!goes_on) {
        if (st.ph != phase::empty)
            close();
        st.start = t;
        st.first.push_back(b);
        st.last = t;
        if (b == sync_byte) {
            st.ph = phase::sync;
            st.sync_sent(t);
        } else {
            st.ph = phase::lone;
            st.handed = 1;
            st.request_done = t;
        }
        return;
    }

    st.last = t;
    st.first.push_back(b);
    if (st.ph == phase::sync) {
        st.sync_sent(t);
        return;
    }
    if (st.ph == phase::untimed) {
        st.request_done = t;
        return;
    }
    // Bus-timered.
    const bool read = is_read(st.first[0]);
    const bool recovering =
        st.sync > 0 || (b == sync_byte && (st.error != err_none || st.second.size() < st.handed ||
                                           (read && st.handed >= 2 && b != placeholder(st.handed))));
    if (recovering) {
        if (st.sync == 0)
            st.start_sync();
        st.sync_sent(t);
        return;
    }
    st.request_done = t;
    if (read && st.handed >= 2 && b == end_byte) {
        st.ended = true;
        st.move_surplus();
        return;
    }
    ++st.handed;
}

void stream_decoder::close()
{
    state& st = *s;
    exchange_record r;
    r.observed = true;
    r.number = ++st.number;
    r.start_us = st.start;
    r.end_us = clamp32(st.last - st.start);
    r.crc_checksum = st.crc();
    r.checksums = false;
    r.result = err_none;

    vbyte surplus;
    std::int64_t surplus_start = 0;
    const std::int64_t last = st.last;
    auto emit = [&] {
        r.bytes.first = std::move(st.first);
        r.bytes.second = std::move(st.second);
        r.bytes.third = std::move(st.third);
        if (!st.answer_times.empty()) {
            r.first_answer_us = clamp32(st.answer_times.front() - st.start);
            r.last_answer_us = clamp32(st.answer_times.back() - st.start);
            if (st.answer_times.size() >= 2) {
                std::int64_t g = 0;
                for (std::size_t i = 1; i < st.answer_times.size(); ++i)
                    g = std::max(g, st.answer_times[i] - st.answer_times[i - 1]);
                r.max_gap_us = clamp32(g);
            }
        }
        if (st.request_done >= 0)
            r.request_done_us = clamp32(st.request_done - st.start);
        st.reset();
        if (sink)
            sink(std::move(r));
    };
    auto undecoded = [&](undecoded_reason why) {
        r.op = exchange_op::undecoded;
        r.reason = why;
        r.bus_timers = st.timed_seen.value_or(true);
        // Everything the supply sent stays in the order it came, after the host's bytes.
        st.third.insert(st.third.begin(), st.second.begin(), st.second.end());
        st.second.clear();
        st.answer_times.clear();
        st.request_done = -1;
        emit();
    };

    switch (st.ph) {
    case phase::empty: return;
    case phase::stray:
        r.op = exchange_op::stray;
        r.bus_timers = st.timed_seen.value_or(true);
        emit();
        return;
    case phase::sync:
        r.op = exchange_op::connect_resync;
        r.bus_timers = st.timed_seen.value_or(true);
        r.recovery_cycles = clamp16(st.sync);
        r.recovery_bytes = clamp16(st.recovery_bytes);
        emit();
        return;
    case phase::lone:
        // One byte that nothing answered and nothing followed: not a frame of either mode.
        undecoded(st.timed_seen.value_or(true) ? undecoded_reason::unanswered : undecoded_reason::not_a_frame);
        return;
    default: break;
    }

    const std::uint8_t addr = st.first[0];
    const bool read = is_read(addr);

    if (st.ph == phase::untimed) {
        r.bus_timers = false;
        const vbyte& f = st.first;
        if (read ? f.size() != 2 : f.size() < 3) {
            undecoded(undecoded_reason::not_a_frame);
            return;
        }
        if (st.second.empty() && st.timed_seen.value_or(false)) {
            undecoded(undecoded_reason::unanswered);
            return;
        }
        const std::uint8_t cmd = f[1];
        r.command = cmd;
        std::size_t expected = 0;
        bool word = false;
        if (read) {
            if (cmd == ovax_cmd::identification) {
                r.length = ovax_cmd::identification_length;
            } else if (is_word_command(cmd) || st.second.size() == 3 || st.second.size() < 2) {
                word = true;
                r.length = 2;
            } else {
                r.length = clamp16(st.second.size() - 1);
            }
            expected = r.length + 1u;
        } else {
            word = f.size() == 4;
            r.length = clamp16(f.size() - 2);
            expected = r.length + 2u;
            if (word) {
                r.value = static_cast<std::uint16_t>(f[2] | (f[3] << 8));
                r.value_valid = true;
            }
        }
        r.op = word ? word_op(read, cmd) : block_op(read, cmd, r.length);
        st.handed = expected;
        if (st.second.size() > expected) {
            // The engine reads only the reply it expects; what follows waits on the line
            // and is taken as stray bytes before the next exchange.
            const auto from = static_cast<std::ptrdiff_t>(expected);
            surplus.assign(st.second.begin() + from, st.second.end());
            surplus_start = st.answer_times[expected];
            st.second.resize(expected);
            st.answer_times.resize(expected);
        }
        if (word && read && st.second.size() == 3) {
            r.value = static_cast<std::uint16_t>(st.second[1] | (st.second[2] << 8));
            r.value_valid = true;
        }
        r.result = st.second.empty() ? err_no_reply : err_none;
    } else {
        // Bus-timered: the same answer rules as the engine's own timed exchange.
        r.bus_timers = true;
        st.move_surplus();
        const std::size_t frame_len = st.first.size() - st.sync;
        const vbyte frame(st.first.begin(), st.first.begin() + static_cast<std::ptrdiff_t>(frame_len));
        const vbyte& a = st.second;
        std::int8_t result = st.error;
        if (result == err_none && a.size() < st.handed)
            result = err_timeout;
        if (read) {
            const bool closed = st.ended;
            if (closed && st.handed < 2) {
                undecoded(undecoded_reason::not_a_frame);
                return;
            }
            if (!closed && result == err_none && st.sync == 0) {
                undecoded(undecoded_reason::cut_short);
                return;
            }
            // Placeholders must hold their offsets: else these are not frame bytes.
            for (std::size_t i = 2; i < st.handed && i < frame_len; ++i)
                if (frame[i] != placeholder(i)) {
                    undecoded(undecoded_reason::not_a_frame);
                    return;
                }
            if (frame_len >= 2)
                r.command = frame[1];
            const bool checksum_shape = st.handed == 4 && a.size() == 4;
            std::optional<bool> holds;
            if (checksum_shape)
                holds = st.kind_that_holds({frame[0], frame[1], a[1], a[2]}, a[3]);
            bool word = false;
            if (checksum_shape && (holds || result == err_crc)) {
                word = true;
                r.checksums = true;
                if (holds)
                    r.crc_checksum = *holds;
                if (holds && !st.crc_seen)
                    st.crc_guess = *holds;
            } else if (closed) {
                word = st.handed == 3 && r.command != ovax_cmd::identification;
            } else {
                word = r.command != ovax_cmd::identification && st.handed <= 4;
                r.checksums = word && st.handed == 4;
            }
            r.length = word ? std::uint16_t{2} : clamp16(st.handed >= 1 ? st.handed - 1 : 0);
            r.op = word ? word_op(true, r.command) : block_op(true, r.command, r.length);
            if (word && result == err_none && a.size() >= 3) {
                r.value = static_cast<std::uint16_t>(a[1] | (a[2] << 8));
                r.value_valid = true;
            }
        } else {
            if (frame_len >= 2)
                r.command = frame[1];
            bool word = frame_len == 4 || frame_len == 5;
            if (frame_len == 5) {
                const auto holds = st.kind_that_holds({frame[0], frame[1], frame[2], frame[3]}, frame[4]);
                word = holds.has_value() || result != err_none || st.ended;
                if (holds) {
                    r.crc_checksum = *holds;
                    if (!st.crc_seen)
                        st.crc_guess = *holds;
                }
                r.checksums = word;
            } else if (frame_len < 4) {
                // Stopped, refused or cut off before the data: the length is not told.
                word = frame_len >= 2 && (is_word_command(frame[1]) || result != err_none || st.ended);
            }
            r.length = word ? std::uint16_t{2} : clamp16(frame_len >= 2 ? frame_len - 2 : 0);
            r.op = word ? word_op(false, r.command) : block_op(false, r.command, r.length);
            if (word && frame_len >= 4) {
                r.value = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
                r.value_valid = true;
            }
        }
        r.result = result;
        r.recovery_cycles = clamp16(st.sync);
        r.recovery_bytes = clamp16(st.recovery_bytes);
        st.timed_seen = true;
    }
    if (st.ph == phase::untimed)
        st.timed_seen = false;

    // What later records need to know: the supply's address, the EEPROM address and the
    // checksum kind.
    if (r.result == err_none && !st.second.empty())
        st.address = static_cast<std::uint8_t>(addr & 0xFE);
    if (r.op == exchange_op::eeprom_select && r.result == err_none && r.value_valid)
        st.eeprom = r.value & 0xFF;
    if (r.op == exchange_op::eeprom_word_read || r.op == exchange_op::eeprom_word_write)
        r.eeprom_address = static_cast<std::int16_t>(st.eeprom);
    if (r.op == exchange_op::identification && r.result == err_none &&
        st.second.size() == ovax_cmd::identification_length + 1u)
        st.crc_seen = st.second[1] != 'U';
    emit();
    if (!surplus.empty()) {
        exchange_record stray;
        stray.observed = true;
        stray.number = ++st.number;
        stray.op = exchange_op::stray;
        stray.bus_timers = false;
        stray.checksums = false;
        stray.crc_checksum = st.crc();
        stray.start_us = surplus_start;
        stray.end_us = clamp32(last - surplus_start);
        stray.bytes.third = std::move(surplus);
        if (sink)
            sink(std::move(stray));
    }
}
