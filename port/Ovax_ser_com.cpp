// SPDX-License-Identifier: GPL-3.0-or-later
// What the serial port does the same way on every platform; the platform files
// (Ovax_ser_com_posix.cpp, Ovax_ser_com_win32.cpp) give the device itself.

#include "port/Ovax_ser_com.h"

#include <chrono>

#include "port/Ovax_com_except.h"
#include "port/Port_timing.h"
#include "port/Serial_line.h"

namespace {

// Drives one serial device through the platform's serial functions and keeps the times that let a
// later read judge silence. open and close change dev and opened together, and reads and writes
// leave the device alone while opened is false. The reads record when the latest byte came in
// latest_byte, and whether bytes came spread out in latest_paced; read_continued and read_burst
// start from these. cancel sets a flag that open checks and also hands to the device it opens.
std::array<std::string, 16> make_port_names()
{
    std::array<std::string, 16> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = "COM" + std::to_string(i + 1);
    return names;
}

port_timing::instant monotonic_now()
{
    return std::chrono::duration_cast<port_timing::instant>(std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

const std::array<std::string, 16> port_names = make_port_names();

ovax_ser_com::ovax_ser_com(std::string device_folder) : folder(std::move(device_folder)), stop(new_serial_cancel())
{
    kind = "COM";
}

ovax_ser_com::ovax_ser_com(int index) : ovax_ser_com(index, default_device_folder) {}

ovax_ser_com::ovax_ser_com(int index, std::string device_folder) : ovax_ser_com(std::move(device_folder))
{
    // The outcome shows only in is_opened() and open_error(). Index 2 opens COM3; at() throws
    // std::out_of_range outside 0..15, for a negative index too, since the cast makes it huge.
    open(port_names.at(static_cast<std::size_t>(index)));
}

ovax_ser_com::~ovax_ser_com()
{
    close();
}

bool ovax_ser_com::open(std::string name)
{
    // Comes first so that the old device is released before the new one is opened: reopening the
    // same name could otherwise find it still held.
    close();
    open_failed = {};
    stale_lock = false;
    latest_byte.reset();
    latest_paced = false;
    // The system would open the part before a NUL byte: a different device than named.
    if (name.empty() || name.find('\0') != std::string::npos) {
        open_failed.reason = open_reason::no_such_device;
        return false;
    }
    // open() does not clear the flag, so after cancel() it goes on refusing.
    if (serial_cancel_is_set(*stop)) {
        open_failed.reason = open_reason::other;
        return false;
    }
    dev.reset(open_serial_device(device_path(name), open_failed, stop.get()));
    opened = dev != nullptr;
    // opened is tested first because dev is null after a failed open.
    stale_lock = opened && serial_took_stale_lock(*dev);
    return opened;
}

void ovax_ser_com::close()
{
    if (!opened)
        return;
    dev.reset();
    opened = false;
}

void ovax_ser_com::cancel()
{
    serial_cancel_set(*stop);
}

std::intptr_t ovax_ser_com::native_handle() const
{
    return dev ? serial_native_handle(*dev) : -1;
}

void ovax_ser_com::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    if (!serial_write_all(*dev, &b, 1))
        throw ovax_com_except(err_timeout);
}

void ovax_ser_com::write(vbyte block)
{
    if (!opened)
        return;
    if (!serial_write_all(*dev, block.data(), block.size()))
        throw ovax_com_except(err_timeout);
}

std::uint8_t ovax_ser_com::read_byte()
{
    // Not open: no byte can be read; 0 is returned and nothing is thrown.
    arrivals = {};
    if (!opened)
        return 0;
    vbyte b;
    serial_read(*dev, 1, b, arrivals);
    note_latest(arrivals);
    if (b.empty())
        throw ovax_com_except(err_timeout);
    return b[0];
}

vbyte ovax_ser_com::read(int count)
{
    vbyte got;
    arrivals = {};
    if (opened)
        serial_read(*dev, count, got, arrivals);
    // Done even when nothing came: latest_byte is then cleared, and a following read_burst takes
    // only what is waiting.
    note_latest(arrivals);
    return got;
}

vbyte ovax_ser_com::read_waiting()
{
    vbyte got = opened ? serial_read_waiting(*dev) : vbyte{};
    if (!got.empty()) {
        // These bytes came at some earlier, unrecorded time. Now is the latest it can have been,
        // and their spacing is unknown.
        latest_byte = std::chrono::steady_clock::now();
        latest_paced = false;
    }
    return got;
}

vbyte ovax_ser_com::read_continued(int count)
{
    const std::optional<std::chrono::steady_clock::time_point> from = latest_byte;
    vbyte got;
    arrivals = {};
    if (opened)
        serial_read(*dev, count, got, arrivals, from ? std::optional(read_start{*from}) : std::nullopt);
    // Silence leaves the earlier time and pacing as they were. Pacing is carried over because a
    // continuation of one byte cannot show it by itself.
    if (arrivals.count > 0) {
        latest_byte = arrivals.last;
        latest_paced = latest_paced || paced(arrivals);
    }
    return got;
}

vbyte ovax_ser_com::read_burst(int limit)
{
    using clock = std::chrono::steady_clock;
    vbyte got = read_waiting();
    if (!opened || !serial_read_keeps_starts())
        return got;
    std::optional<clock::time_point> from;
    if (!got.empty()) {
        from = latest_byte;
    } else if (latest_byte && latest_paced && clock::now() - *latest_byte < port_timing::settle_time) {
        // The latest read ended on its count on a line that paces its bytes: another may
        // still be on its way. (Where bytes come all at once, what follows is waiting.)
        ovax_com::arrival_times when;
        serial_read(*dev, 1, got, when, read_start{*latest_byte, port_timing::settle_time});
        if (when.count > 0)
            from = when.last;
    }
    if (from && got.size() < static_cast<std::size_t>(limit)) {
        vbyte more;
        ovax_com::arrival_times when;
        // With a limit of 64 and 10 bytes already taken, up to 54 more are read, the silence
        // counted from the latest known byte.
        serial_read(*dev, limit - static_cast<int>(got.size()), more, when, read_start{*from});
        got.insert(got.end(), more.begin(), more.end());
        if (when.count > 0)
            from = when.last;
    }
    if (from)
        latest_byte = from;
    return got;
}

bool ovax_ser_com::paced(const arrival_times& a)
{
    // One byte has no spacing to judge. Bytes handed over in one lump have nearly equal times and
    // stay under half a byte time.
    return a.count >= 2 && a.last - a.first >= port_timing::byte_time / 2;
}

void ovax_ser_com::note_latest(const arrival_times& a)
{
    latest_byte = a.count > 0 ? std::optional(a.last) : std::nullopt;
    latest_paced = paced(a);
}

bool ovax_ser_com::line_gone()
{
    return opened && serial_line_gone(*dev);
}

void ovax_ser_com::resync(vbyte& sent, vbyte& received)
{
    port_timing::resync_cycles(
        [this] {
            std::uint8_t sync = sync_byte;
            // A closed handle's value may since name another object: never write to it.
            return opened && serial_write_all(*dev, &sync, 1);
        },
        [this](vbyte& got) {
            // Kept apart from arrivals, so last_arrivals() goes on describing the latest ordinary
            // read.
            arrival_times unused;
            return serial_read(*dev, port_timing::resync_read, got, unused);
        },
        monotonic_now, sent, received);
}

std::unique_ptr<ovax_com> ovax_ser_com::create(int index)
{
    return std::make_unique<ovax_ser_com>(index, folder);
}

port_factory ovax_ser_com::factory(std::string device_folder)
{
    // The folder is captured by copy, so the factory can outlive this call; each port it makes
    // starts closed.
    return [device_folder] { return std::make_unique<ovax_ser_com>(device_folder); };
}
