// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "port/Ovax_com.h"
#include "port/Ovax_com_except.h"

// The port's timing rules, each written once with the time passed in, so that the
// serial port (on the system's monotonic clock) and a port on a virtual clock keep
// exactly the same rules, and a fake clock can test them.
namespace port_timing {

// A point in time on the caller's clock, from whatever epoch that clock has.
using instant = std::chrono::microseconds;

inline constexpr std::chrono::milliseconds interval{20};        // silence after a byte that ends a read
inline constexpr std::chrono::milliseconds total_per_byte{20};  // a read's whole wait: 20 ms a byte ...
inline constexpr std::chrono::milliseconds total_constant{10};  // ... plus 10 ms
// One byte on the 9600-baud 8N1 line (ten bits), rounded up. A byte that follows another
// without a pause is due this long after it. Until three of these have passed (one, and
// room for the far end's and this end's scheduling), a paced line whose read just ended
// on its count may still have one on its way.
inline constexpr std::chrono::microseconds byte_time{1042};
inline constexpr std::chrono::microseconds settle_time = byte_time * 3;
// A recovery gives up after this long with a peer that keeps answering with chunks that
// do not end in 0xF0, or a line on which sync bytes go out but reads keep failing.
inline constexpr std::chrono::milliseconds resync_bound{2000};
// Bytes read per recovery cycle.
inline constexpr int resync_read = 5;

// How a bounded read ended, the same on every platform: all bytes came (complete), one
// of its deadlines passed (deadline: a short read on a quiet line, not a failure), or
// the read call itself failed (failed: the device hung up or went away), whatever
// bytes came before that.
enum class read_end { complete, deadline, failed };

// The two deadlines of a read for count bytes: it ends 20 * count + 10 ms after it began
// (total), or 20 ms after the latest byte (between bytes, running once one has come),
// whichever comes first.
class read_deadline {
public:
    read_deadline(instant start, int count)
        : total(start + total_per_byte * std::max(count, 0) + total_constant), next_end(total)
    {
    }
    // A read that goes on with bytes already under way, whose latest came at quiet_from:
    // the silence that ends it (quiet long) runs from there.
    read_deadline(instant start, int count, instant quiet_from, std::chrono::microseconds quiet = interval)
        : read_deadline(start, count)
    {
        gap = quiet;
        arrived(quiet_from);
    }
    // A byte, or a chunk of them, arrived at this time.
    void arrived(instant at) { next_end = std::min(total, instant(at + gap)); }
    // When the read ends if nothing more arrives.
    instant end() const { return next_end; }
    bool passed(instant now) const { return now >= next_end; }

private:
    instant total;
    instant next_end;
    std::chrono::microseconds gap = interval;
};

// The recovery cycle: send the sync byte 0xF0, read up to 5 bytes; done when a read
// brings nothing or ends in 0xF0 (an earlier 0xF0 in the same read does not count). A
// failed read decides nothing: the next cycle's sync byte goes out, and on a device
// that is gone its write fails. Every byte sent and received is appended.
//   send_sync(): false when the sync byte could not be written -> err_no_port.
//   read(vbyte& got) -> read_end: up to resync_read bytes under the read time-outs.
//   now() -> instant: the clock the bound is kept on.
template <class SendSync, class Read, class Now>
void resync_cycles(SendSync send_sync, Read read, Now now, vbyte& sent, vbyte& received)
{
    const instant give_up = now() + resync_bound;
    bool done = false;
    while (!done) {
        if (!send_sync())
            throw ovax_com_except(err_no_port);
        sent.push_back(ovax_com::sync_byte);
        vbyte got;
        const read_end how = read(got);
        if (how != read_end::failed && got.empty())
            done = true;
        for (std::uint8_t b : got) {
            received.push_back(b);
            done = how != read_end::failed && b == ovax_com::sync_byte;
        }
        if (!done && now() >= give_up)
            break;
    }
}

} // namespace port_timing
