// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/Ovax_proto.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

#include "port/Ovax_ser_com.h"
#include "port/Port_open.h"
#include "port/Port_timing.h"
#include "protocol/Commands.h"
#include "protocol/Frame_rules.h"

namespace {

constexpr std::uint8_t end_byte = frame_rules::end_byte;
constexpr std::uint16_t no_eeprom_address = 0xFFFF;
// The most stray bytes taken before one exchange: about 270 ms of a 9600-baud line.
constexpr int stray_limit = 256;

using steady = std::chrono::steady_clock;

// An untimed reply that has not begun is given up after the request's own time on a
// 9600-baud 8N1 line (ten bits a byte) plus the longest single wait the protocol uses
// elsewhere, the trailing read of 10 bytes, when that comes sooner than the read's own
// 20 ms a byte plus 10 ms.
constexpr double line_byte_ms = 10.0 * 1000.0 / 9600.0;
constexpr double longest_wait_ms = 210.0;
constexpr int per_byte_ms = static_cast<int>(port_timing::total_per_byte.count());
constexpr int constant_ms = static_cast<int>(port_timing::total_constant.count());
constexpr int read_ms(int count)
{
    return per_byte_ms * count + constant_ms;
}

// Sets a value for a scope and puts the old one back on every way out.
template <class T>
class scoped_value {
public:
    scoped_value(T& v, T now) : value(v), saved(v) { value = now; }
    ~scoped_value() { value = saved; }
    scoped_value(const scoped_value&) = delete;
    scoped_value& operator=(const scoped_value&) = delete;

private:
    T& value;
    T saved;
};

// Clears a flag for a scope and puts the saved value back on every way out.
class flag_cleared : public scoped_value<bool> {
public:
    explicit flag_cleared(bool& f) : scoped_value<bool>(f, false) {}
};

std::int32_t clamp_us(steady::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(us, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// When the bytes of one exchange went out and came in. Answer times come from the port
// when it keeps them, else from the clock as each port call returns.
struct ovax_protocol::exchange_clock {
    steady::time_point start = steady::now();
    std::int64_t start_wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    std::optional<steady::time_point> request_done;
    std::optional<steady::time_point> first_answer;
    steady::time_point last_answer{};
    steady::duration max_gap{};
    std::size_t answers = 0;

    void written() { request_done = steady::now(); }
    // After a port call that returned n answer bytes.
    void answered(const ovax_com& from, std::size_t n)
    {
        if (n == 0)
            return;
        const ovax_com::arrival_times& a = from.last_arrivals();
        const bool kept = a.count > 0;
        const steady::time_point now = steady::now();
        const steady::time_point first = kept ? a.first : now;
        if (first_answer)
            max_gap = std::max(max_gap, first - last_answer);
        else
            first_answer = first;
        if (kept)
            max_gap = std::max(max_gap, steady::duration(a.max_gap));
        last_answer = kept ? a.last : now;
        answers += n;
    }
    std::int32_t offset(steady::time_point t) const { return clamp_us(t - start); }
    void fill(exchange_record& r) const
    {
        r.start_us = start_wall_us;
        r.request_done_us = request_done ? offset(*request_done) : -1;
        r.first_answer_us = first_answer ? offset(*first_answer) : -1;
        r.last_answer_us = first_answer ? offset(last_answer) : -1;
        r.max_gap_us = answers >= 2 ? clamp_us(max_gap) : -1;
        r.end_us = offset(steady::now());
    }
};

ovax_protocol::ovax_protocol() = default;

ovax_protocol::~ovax_protocol()
{
    // The port goes first, then the log and the texts.
    port.reset();
}

std::uint8_t ovax_protocol::crc8(const vbyte& bytes)
{
    return frame_rules::crc8(bytes);
}

std::uint8_t ovax_protocol::additive_checksum(const vbyte& bytes)
{
    return frame_rules::additive_checksum(bytes);
}

std::uint8_t ovax_protocol::checksum(const vbyte& bytes) const
{
    return frame_rules::checksum(bytes, crc_checksum);
}

std::uint8_t ovax_protocol::frame_checksum(vbyte& frame)
{
    std::uint8_t k = checksum(frame);
    frame.push_back(k);
    return k;
}

bool ovax_protocol::check_word_reply(const vbyte& sent, const vbyte& answered) const
{
    if (sent.size() < 2 || answered.size() < 4)
        return false;
    return frame_rules::word_reply_checksum(sent[0], sent[1], answered[1], answered[2], crc_checksum) == answered[3];
}

vbyte ovax_protocol::build_request(std::uint8_t command, bool read, vbyte data, std::uint16_t length)
{
    vbyte frame;
    frame.reserve(std::size_t{length} + 3);
    frame.push_back(static_cast<std::uint8_t>((address & 0xFF) | (read ? 1 : 0)));
    frame.push_back(command);
    for (std::uint16_t i = 0; i < length; ++i)
        frame.push_back(read ? static_cast<std::uint8_t>((i + 2) & 0xFF) : data.at(i));
    if (bus_timers) {
        if (checksums) {
            if (read)
                frame.push_back(end_byte);
            else
                frame_checksum(frame);
        } else if (read) {
            frame.back() = end_byte;
        }
    }
    return frame;
}

void ovax_protocol::notify(const transaction& t) const
{
    if (observer)
        observer(t.first, t.second, t.third);
}

exchange_record ovax_protocol::new_record(exchange_op op, std::uint8_t command, std::uint16_t length) const
{
    exchange_record r;
    r.op = op;
    r.context = context;
    r.command = command;
    r.length = length;
    r.bus_timers = bus_timers;
    r.checksums = checksums;
    r.crc_checksum = crc_checksum;
    r.result = last_error;
    return r;
}

namespace {

std::size_t bytes_of(const transaction& t)
{
    return t.first.size() + t.second.size() + t.third.size();
}

} // namespace

void ovax_protocol::log_transaction(transaction t, exchange_record& rec)
{
    rec.number = ++records_made;
    log_bytes += bytes_of(t);
    if (!record_listeners.empty()) {
        rec.bytes = t;
        transaction_log.push_back(std::move(t));
        bound_log();
        record_listeners.notify(rec);
    } else {
        transaction_log.push_back(std::move(t));
        bound_log();
    }
}

void ovax_protocol::bound_log()
{
    while (transaction_log.size() > log_entries_limit) {
        log_bytes -= std::min(log_bytes, bytes_of(transaction_log.front()));
        transaction_log.pop_front();
    }
    if (log_bytes <= log_bytes_limit)
        return;
    // Entries the window removed are still counted: count again before dropping any.
    log_bytes = 0;
    for (const transaction& t : transaction_log)
        log_bytes += bytes_of(t);
    while (log_bytes > log_bytes_limit && transaction_log.size() > 1) {
        log_bytes -= bytes_of(transaction_log.front());
        transaction_log.pop_front();
    }
}

void ovax_protocol::take_stray_bytes()
{
    exchange_clock clk;
    // Bytes still coming in would be taken for the next exchange's answers: they are
    // taken until the line has been quiet for the between-bytes time. A line that never
    // falls quiet gives up after stray_limit bytes, and the exchange goes ahead.
    vbyte stray = port->read_burst(stray_limit);
    if (stray.empty())
        return;
    // Late or extra answers of an earlier exchange, or noise: shown on their own so
    // that the next exchange does not take them for its answers.
    transaction t{{}, {}, std::move(stray)};
    notify(t);
    exchange_record rec = new_record(exchange_op::stray, 0, 0);
    rec.result = err_none;
    clk.fill(rec);
    log_transaction(std::move(t), rec);
}

transaction ovax_protocol::exchange(vbyte frame, bool read, std::uint16_t length, exchange_record& rec)
{
    rec.bus_timers = bus_timers;
    rec.checksums = checksums;
    rec.crc_checksum = crc_checksum;
    if (!port_ready()) {
        // Nothing can go out: touch no port and report the missing port.
        exchange_clock clk;
        last_error = err_no_port;
        transaction t;
        notify(t);
        rec.result = last_error;
        clk.fill(rec);
        return t;
    }
    take_stray_bytes();
    exchange_clock clk;
    transaction t = bus_timers ? exchange_timed(frame, read, rec, clk) : exchange_untimed(frame, read, length, clk);
    rec.result = last_error;
    clk.fill(rec);
    return t;
}

transaction ovax_protocol::exchange_timed(const vbyte& frame, bool read, exchange_record& rec, exchange_clock& clk)
{
    transaction t;
    const std::size_t n = frame.size();
    try {
        bool stopped = false;  // a write the supply ended early with 0xFF
        for (std::size_t i = 0; i < n && !stopped; ++i) {
            if (i == n - 1 && read) {
                if (checksums && !check_word_reply(t.first, t.second))
                    throw ovax_com_except(err_crc);
                t.first.push_back(end_byte);
                port->write_byte(end_byte);
                clk.written();
                continue;
            }
            t.first.push_back(frame[i]);
            clk.written();
            const std::uint8_t a = port->transfer_byte(frame[i]);
            clk.answered(*port, 1);
            t.second.push_back(a);
            const frame_rules::ack_state ack = frame_rules::judge_ack(read, i, a);
            if (ack == frame_rules::ack_state::wrong)
                throw ovax_com_except(err_ack);
            stopped = ack == frame_rules::ack_state::stopped;
        }
        last_error = err_none;
    } catch (ovax_com_except& e) {
        last_error = e.code;
        const std::size_t sent_before = t.first.size();
        try {
            // The recovery's answers stay in third, ahead of the trailing bytes.
            port->resync(t.first, t.third);
        } catch (...) {
            // The bytes already went out: keep their record for the monitor.
            notify(t);
            rec.result = last_error;
            rec.recovery_cycles = static_cast<std::uint16_t>(std::min<std::size_t>(t.first.size() - sent_before, 0xFFFF));
            rec.recovery_bytes = static_cast<std::uint16_t>(std::min<std::size_t>(t.third.size(), 0xFFFF));
            clk.fill(rec);
            log_transaction(t, rec);
            throw;
        }
        rec.recovery_cycles = static_cast<std::uint16_t>(std::min<std::size_t>(t.first.size() - sent_before, 0xFFFF));
        rec.recovery_bytes = static_cast<std::uint16_t>(std::min<std::size_t>(t.third.size(), 0xFFFF));
    }
    vbyte trailing = port->read(10);
    t.third.insert(t.third.end(), trailing.begin(), trailing.end());
    notify(t);
    return t;
}

vbyte ovax_protocol::read_reply(std::size_t request_size, int count, exchange_clock& clk)
{
    const double cap_ms = static_cast<double>(request_size) * line_byte_ms + longest_wait_ms;
    if (read_ms(count) <= cap_ms) {
        vbyte got = port->read(count);
        clk.answered(*port, got.size());
        return got;
    }
    // Wait for the reply to begin no longer than the cap: a first read of as many bytes
    // as the cap's time allows. When it ended before its own time-out, the 20 ms
    // silence after a byte ended it and the reply is over, as one read would have
    // ended; when it came back full, or ran out its time with bytes still coming, the
    // rest is read on, and ends 20 ms after the latest byte as one read would.
    const int first_count = std::max(1, static_cast<int>((cap_ms - constant_ms) / per_byte_ms));
    const auto began = steady::now();
    vbyte got = port->read(first_count);
    clk.answered(*port, got.size());
    const bool ended_by_silence = steady::now() - began < std::chrono::milliseconds(read_ms(first_count));
    if (got.empty() || (got.size() < static_cast<std::size_t>(first_count) && ended_by_silence))
        return got;
    vbyte rest = port->read_continued(count - static_cast<int>(got.size()));
    clk.answered(*port, rest.size());
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
}

transaction ovax_protocol::exchange_untimed(const vbyte& frame, bool read, std::uint16_t length, exchange_clock& clk)
{
    transaction t;
    t.first = frame;
    const auto expected = static_cast<int>(
        frame_rules::expected_answers(read, false, length, frame.size(), {false, false, crc_checksum}));
    try {
        port->write(frame);
        clk.written();
        t.second = read_reply(frame.size(), expected, clk);
        last_error = err_none;
    } catch (const std::exception&) {
        t.third = port->read(20);
    }
    if (t.second.empty())
        last_error = err_no_reply;
    notify(t);
    return t;
}

int ovax_protocol::word_access(exchange_op op, int command, bool read, std::uint16_t& data, bool& complete,
                               std::int16_t eeprom)
{
    vbyte bytes;
    if (!read)
        bytes = {static_cast<std::uint8_t>(data & 0xFF), static_cast<std::uint8_t>(data >> 8)};
    const std::uint16_t n = (!read || bus_timers) ? 2 : 0;
    const frame_rules::frame_modes modes{bus_timers, checksums, crc_checksum};
    const auto code = static_cast<std::uint8_t>(command & 0xFF);
    exchange_record rec = new_record(op, code, 2);
    rec.eeprom_address = eeprom;
    rec.value = data;
    rec.value_valid = !read;
    vbyte request = build_request(code, read, bytes, n);
    transaction t = exchange(std::move(request), read, 2, rec);
    complete = false;
    if (read) {
        // In the checksum layout three answers mean the checksum never came, so the
        // word is not trusted; there the exchange must also have ended without error.
        const std::optional<std::uint16_t> w = frame_rules::whole_word(t.first, t.second, modes);
        complete = w && (!frame_rules::word_checksums(modes) || last_error == err_none);
        if (complete) {
            data = *w;
            rec.value = data;
            rec.value_valid = true;
        }
    } else {
        complete = last_error == err_none;
    }
    word_complete = complete;
    log_transaction(std::move(t), rec);
    return last_error;
}

int ovax_protocol::word_command(int command, bool read, std::uint16_t& data)
{
    bool complete = false;
    return word_access(read ? exchange_op::word_read : exchange_op::word_write, command, read, data, complete);
}

std::optional<std::uint16_t> ovax_protocol::read_word(int command)
{
    std::uint16_t w = 0;
    bool complete = false;
    if (word_access(exchange_op::word_read, command, true, w, complete) != err_none)
        return std::nullopt;
    if (!complete) {
        last_error = err_no_reply;
        return std::nullopt;
    }
    return w;
}

int ovax_protocol::set_supply_bus_timers(bool on)
{
    std::uint16_t word = 0;
    bool complete = false;
    if (word_access(exchange_op::word_read, ovax_cmd::modes, true, word, complete) != err_none)
        return last_error;
    if (!complete) {
        // The other fifteen bits must go back as they were: without the whole word there
        // is nothing safe to write.
        last_error = err_no_reply;
        return last_error;
    }
    word = on ? static_cast<std::uint16_t>(word | ovax_cmd::mode_bus_timers)
              : static_cast<std::uint16_t>(word & ~ovax_cmd::mode_bus_timers);
    return word_access(exchange_op::word_write, ovax_cmd::modes, false, word, complete);
}

bool ovax_protocol::select_eeprom(std::uint8_t addr)
{
    if (addr != eeprom_address) {
        std::uint16_t word = addr;
        bool complete = false;
        if (word_access(exchange_op::eeprom_select, ovax_cmd::eeprom_select, false, word, complete, addr) == err_none)
            eeprom_address = addr;
    }
    return addr == eeprom_address;
}

int ovax_protocol::eeprom_word(std::uint8_t addr, bool read, std::uint16_t& data)
{
    if (!select_eeprom(addr))
        return last_error;
    bool complete = false;
    return word_access(read ? exchange_op::eeprom_word_read : exchange_op::eeprom_word_write, ovax_cmd::eeprom_data,
                       read, data, complete, addr);
}

int ovax_protocol::eeprom_byte(std::uint8_t addr, bool read, std::uint8_t& data)
{
    if (!select_eeprom(addr))
        return last_error;
    const exchange_op op = read ? exchange_op::eeprom_byte_read : exchange_op::eeprom_byte_write;
    std::uint16_t w = 0;
    bool complete = false;
    if (!read) {
        if (word_access(op, ovax_cmd::eeprom_data, true, w, complete, addr) != err_none)
            return last_error;
        if (!complete) {
            // Writing without the old low byte would put a made-up high byte into the
            // EEPROM word: report the short reply and write nothing.
            last_error = err_no_reply;
            return last_error;
        }
    }
    w = static_cast<std::uint16_t>(((w & 0xFF) << 8) | data);
    word_access(op, ovax_cmd::eeprom_data, read, w, complete, addr);
    data = static_cast<std::uint8_t>(w & 0xFF);
    return last_error;
}

int ovax_protocol::block_command(std::uint8_t command, bool read, vbyte& data, std::uint16_t length)
{
    return block_access(read ? exchange_op::block_read : exchange_op::block_write, command, read, data, length);
}

int ovax_protocol::block_access(exchange_op op, std::uint8_t command, bool read, vbyte& data, std::uint16_t length)
{
    if (read && length == 0)
        throw std::invalid_argument("A block read must ask for 1 byte or more.");
    if (!read && data.size() > 0xFFFF)
        throw std::invalid_argument("A block write can carry at most 65535 bytes.");
    flag_cleared no_checksums(checksums);
    if (!read)
        length = static_cast<std::uint16_t>(data.size());
    const std::uint16_t n = (!read || bus_timers) ? length : 0;
    exchange_record rec = new_record(op, command, length);
    vbyte request = build_request(command, read, data, n);
    transaction t = exchange(std::move(request), read, length, rec);
    if (read) {
        data = t.second;
        if (!data.empty())
            data.erase(data.begin());
    }
    log_transaction(std::move(t), rec);
    return last_error;
}

void ovax_protocol::set_modes(bool timers, bool sums)
{
    bus_timers = timers;
    checksums = sums;
}

bool ovax_protocol::apply_modes(bool timers, bool sums)
{
    if (!modes_allowed(timers, sums))
        return false;
    set_modes(timers, sums);
    return true;
}

void ovax_protocol::get_modes(bool& timers, bool& sums) const
{
    timers = bus_timers;
    sums = checksums;
}

void ovax_protocol::close()
{
    if (port)
        port->close();
    connected = false;
}

std::uint16_t ovax_protocol::firmware_revision()
{
    if (firmware_cache != 0)
        return static_cast<std::uint16_t>(firmware_cache);
    std::uint16_t w = 0;
    bool complete = false;
    if (word_access(exchange_op::firmware, ovax_cmd::firmware, true, w, complete) != err_none)
        return 0;
    firmware_cache = w;
    firmware_whole = complete;
    return w;
}

std::int8_t ovax_protocol::read_identity()
{
    vbyte block;
    block_access(exchange_op::identification, ovax_cmd::identification, true, block,
                 ovax_cmd::identification_length);
    std::string m, s;
    id_block.reset();
    if (last_error == err_none && block.size() == supply_identity::block_size) {
        m.assign(block.begin(), block.begin() + 7);
        s.assign(block.begin() + 8, block.end());
        id_block.emplace();
        std::copy(block.begin(), block.end(), id_block->begin());
    }
    model_cache = std::move(m);
    serial_cache = std::move(s);
    crc_checksum = !(!model_cache.empty() && model_cache[0] == 'U');
    return last_error;
}

std::string ovax_protocol::model()
{
    if (model_cache.empty())
        read_identity();
    return model_cache;
}

std::string ovax_protocol::serial_number()
{
    if (serial_cache.empty())
        read_identity();
    return serial_cache;
}

vbyte supply_identity::model_bytes() const
{
    return block ? vbyte(block->begin(), block->begin() + 7) : vbyte{};
}

vbyte supply_identity::serial_bytes() const
{
    return block ? vbyte(block->begin() + 8, block->end()) : vbyte{};
}

supply_identity ovax_protocol::identity() const
{
    supply_identity id;
    if (firmware_whole)
        id.firmware = static_cast<std::uint16_t>(firmware_cache);
    id.block = id_block;
    id.crc_checksum = crc_checksum;
    return id;
}

std::int8_t ovax_protocol::refresh_identity()
{
    transaction_log.clear();
    log_bytes = 0;
    firmware_cache = 0;
    firmware_whole = false;
    eeprom_address = no_eeprom_address;
    model_cache.clear();
    serial_cache.clear();
    id_block.reset();
    firmware_revision();
    if (last_error == err_none)
        read_identity();
    return last_error;
}

bool ovax_protocol::connect(std::string name)
{
    // Inside a scan the scan's context stands.
    scoped_value<exchange_context> in_connect(
        context, context == exchange_context::scan ? exchange_context::scan : exchange_context::connect);
    last_error = err_none;
    firmware_cache = 0;
    firmware_whole = false;
    connect_end = connect_outcome{};
    connect_end.port = name;
    // Until it is known better: a throw from here on means the device went away.
    connect_end.state = connect_state::gone;
    if (!port)
        port = make_port ? make_port() : std::make_unique<ovax_any_com>();
    else
        port->close();
    if (!port->open(name)) {
        last_error = err_no_port;
        connected = false;
        connect_end.state = connect_state::open_failed;
        connect_end.why = port->open_error();
        return false;
    }
    vbyte sent, received;
    exchange_record rec = new_record(exchange_op::connect_resync, 0, 0);
    exchange_clock clk;
    const auto log_resync = [&] {
        rec.recovery_cycles = static_cast<std::uint16_t>(std::min<std::size_t>(sent.size(), 0xFFFF));
        rec.recovery_bytes = static_cast<std::uint16_t>(std::min<std::size_t>(received.size(), 0xFFFF));
        rec.result = last_error;
        clk.fill(rec);
        log_transaction({std::move(sent), {}, std::move(received)}, rec);
    };
    try {
        port->resync(sent, received);
    } catch (...) {
        // Sync bytes that went out before the device failed are still traffic.
        if (!sent.empty() || !received.empty())
            log_resync();
        throw;
    }
    log_resync();
    port_name = name;
    connected = true;
    {
        // Identification reads go out without checksum bytes whatever the setting.
        flag_cleared no_checksums(checksums);
        firmware_cache = firmware_revision();
        if (last_error == err_none)
            refresh_identity();
    }
    const bool whole = firmware_whole && id_block;
    connect_end.state = whole ? connect_state::identified : connect_state::no_answer;
    connect_end.code = whole ? std::int8_t{err_none} : last_error != err_none ? last_error : std::int8_t{err_no_reply};
    return last_error == err_none;
}

std::vector<std::string> ovax_protocol::scan_ports()
{
    scoped_value<exchange_context> in_scan(context, exchange_context::scan);
    std::vector<std::string> found;
    for (int n = 1; n <= 15; ++n) {
        std::string name = "COM" + std::to_string(n);
        try {
            if (connect(name))
                found.push_back(name);
        } catch (ovax_com_except&) {
            last_error = err_none;
        }
        close();
    }
    return found;
}
